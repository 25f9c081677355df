/* The public headers as a C program of the target sees them. */
#include <buslink/bus.h>
#include <buslink/buslink.h>

uint32_t HeaderCheck(void) { return (uint32_t)sizeof(I2CLinkParams); }
