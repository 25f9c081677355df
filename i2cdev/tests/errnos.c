/* A C program on the raw i2c-dev ioctls, built against the system's own
 * Linux headers as any such program is, run under buslink run against the
 * emulator: every ioctl's result and error number, case by case.
 *
 *   errnos DEVICE table   runs the table, prints each failing case, exits 1 on any
 *   errnos DEVICE read ADDR
 *                         one SMBus byte read at ADDR, after a line on stdin:
 *                         prints "ok" or the errno's name
 *
 * The emulated bus holds an EEPROM at 0x50 and a register file at 0x20;
 * 0x33 answers nothing. */
#include <errno.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#define EEPROM 0x50
#define REGS   0x20
#define ABSENT 0x33

/* The one descriptor the cases share. The address chosen on it with I2C_SLAVE stays in force until
   the next change, so each group of cases depends on what the group before left selected. */
static int Fd;
static int Failures;

/* A bad address the program never maps. */
static void *const BAD = (void *)8;

/* Zero is in the table as "ok", so a success prints like any other outcome. A number that isn't
   listed falls back to the system's own text. */
static const char *errnoName(int e) {
    static const struct {
        int e;
        const char *name;
    } names[] = {{0, "ok"},          {EINVAL, "EINVAL"},         {EFAULT, "EFAULT"}, {ENXIO, "ENXIO"},
                 {EIO, "EIO"},       {EAGAIN, "EAGAIN"},         {EBUSY, "EBUSY"},   {ETIMEDOUT, "ETIMEDOUT"},
                 {ENOTTY, "ENOTTY"}, {EOPNOTSUPP, "EOPNOTSUPP"}, {EPROTO, "EPROTO"}, {EBADF, "EBADF"}};
    for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i)
        if (names[i].e == e)
            return names[i].name;
    return strerror(e);
}

/* A case: the call's result and errno against the expected ones. */
static void expect(const char *what, long result, long wanted, int wantedErrno) {
    /* errno means something only after a failure; a successful call may leave an old value there,
       so 0 is used instead. The call under test has to stand in the argument list itself, so that
       nothing else changes errno before this line. */
    const int e = result < 0 ? errno : 0;
    if (result != wanted || e != wantedErrno) {
        printf("FAIL %s: %ld %s, expected %ld %s\n", what, result, errnoName(e), wanted, errnoName(wantedErrno));
        ++Failures;
    }
}

/* Nothing is checked here, so that a read_write of 2 or a size of 9 reaches the ioctl as it is. */
static long smbus(int rw, unsigned char command, int size, union i2c_smbus_data *data) {
    struct i2c_smbus_ioctl_data args = {(unsigned char)rw, command, (unsigned)size, data};
    return ioctl(Fd, I2C_SMBUS, &args);
}

/* n is passed on even when it doesn't fit the array; the cases on message counts need that. */
static long rdwr(struct i2c_msg *msgs, unsigned n) {
    struct i2c_rdwr_ioctl_data args = {msgs, n};
    return ioctl(Fd, I2C_RDWR, &args);
}

/* 0x7f is the last 7-bit address and 0x80 the first one refused. The I2C_SLAVE_FORCE to REGS
   leaves 0x20 selected on Fd, and smbusCases starts from that. */
static void addressCases(void) {
    expect("I2C_SLAVE 0x80", ioctl(Fd, I2C_SLAVE, 0x80), -1, EINVAL);
    expect("I2C_SLAVE_FORCE 0x3ff", ioctl(Fd, I2C_SLAVE_FORCE, 0x3ff), -1, EINVAL);
    expect("I2C_SLAVE 0x7f", ioctl(Fd, I2C_SLAVE, 0x7f), 0, 0);
    expect("I2C_SLAVE_FORCE", ioctl(Fd, I2C_SLAVE_FORCE, REGS), 0, 0);
    /* Asking for the feature is refused, but switching it off succeeds, because it is off already.
       PEC below behaves the same way with another error number. */
    expect("I2C_TENBIT 1", ioctl(Fd, I2C_TENBIT, 1), -1, EINVAL);
    expect("I2C_TENBIT 0", ioctl(Fd, I2C_TENBIT, 0), 0, 0);
    expect("I2C_PEC 1", ioctl(Fd, I2C_PEC, 1), -1, EOPNOTSUPP);
    expect("I2C_PEC 0", ioctl(Fd, I2C_PEC, 0), 0, 0);
    expect("I2C_RETRIES", ioctl(Fd, I2C_RETRIES, 2), 0, 0);
    expect("I2C_TIMEOUT", ioctl(Fd, I2C_TIMEOUT, 300), 0, 0);
    /* 0x0799 has the same high byte as i2c-dev's own requests, so this checks that the low byte is
       looked at too. */
    expect("an ioctl that is not i2c-dev's", ioctl(Fd, 0x0799, 0), -1, ENOTTY);
}

static void funcsCases(void) {
    unsigned long funcs = 0;
    expect("I2C_FUNCS", ioctl(Fd, I2C_FUNCS, &funcs), 0, 0);
    /* Compared for equality, so a capability too many fails as well as one missing. Ten-bit
       addresses and PEC are left out, in line with their refusal in addressCases. */
    const unsigned long wanted = I2C_FUNC_I2C | I2C_FUNC_SMBUS_QUICK | I2C_FUNC_SMBUS_BYTE | I2C_FUNC_SMBUS_BYTE_DATA |
                                 I2C_FUNC_SMBUS_WORD_DATA | I2C_FUNC_SMBUS_PROC_CALL | I2C_FUNC_SMBUS_BLOCK_DATA |
                                 I2C_FUNC_SMBUS_BLOCK_PROC_CALL | I2C_FUNC_SMBUS_I2C_BLOCK;
    if (funcs != wanted) {
        printf("FAIL I2C_FUNCS: %#lx, expected %#lx\n", funcs, wanted);
        ++Failures;
    }
    expect("I2C_FUNCS to NULL", ioctl(Fd, I2C_FUNCS, NULL), -1, EFAULT);
    expect("I2C_FUNCS to a bad address", ioctl(Fd, I2C_FUNCS, BAD), -1, EFAULT);
}

static void rdwrCases(void) {
    unsigned char reg[1] = {0x00}, in[40], big[8193];
    /* 43 is one more than the 42 messages I2C_RDWR allows. The array really has that many, so the
       count alone is the reason for the refusal. */
    struct i2c_msg m[43];
    memset(m, 0, sizeof m);
    expect("I2C_RDWR NULL", ioctl(Fd, I2C_RDWR, NULL), -1, EFAULT);
    expect("I2C_RDWR no messages", rdwr(m, 0), -1, EINVAL);
    /* A null message array gives EINVAL, while a bad pointer that isn't null gives EFAULT two
       cases further down. A null argument to the ioctl itself gives EFAULT. */
    expect("I2C_RDWR NULL messages", rdwr(NULL, 1), -1, EINVAL);
    expect("I2C_RDWR 43 messages", rdwr(m, 43), -1, EINVAL);
    expect("I2C_RDWR bad messages", rdwr(BAD, 1), -1, EFAULT);
    /* One byte over the limit of 8192. big is never filled, as the message is refused for its
       length. */
    struct i2c_msg one = {EEPROM, 0, sizeof big, big};
    expect("I2C_RDWR 8193 bytes", rdwr(&one, 1), -1, EINVAL);
    /* Here the message itself can be read and only the buffer it points to can't. */
    one = (struct i2c_msg){EEPROM, 0, 4, BAD};
    expect("I2C_RDWR bad buffer", rdwr(&one, 1), -1, EFAULT);
    const unsigned short refused[] = {I2C_M_TEN, I2C_M_NOSTART, I2C_M_IGNORE_NAK, I2C_M_REV_DIR_ADDR, I2C_M_NO_RD_ACK};
    for (size_t i = 0; i < sizeof refused / sizeof refused[0]; ++i) {
        /* Each flag is tried on an otherwise valid read of one byte, so the flag is the only thing
           left to refuse. */
        one = (struct i2c_msg){EEPROM, (unsigned short)(I2C_M_RD | refused[i]), 1, in};
        char what[64];
        snprintf(what, sizeof what, "I2C_RDWR flag %#x", refused[i]);
        expect(what, rdwr(&one, 1), -1, EOPNOTSUPP);
    }
    /* For a counted message the first buffer byte says how many bytes come on top of the block,
       here 1 for the count itself. With a block of up to 32 bytes the length must be at least 33.
       The first case has that length but is no read; the second has 32, one too few. */
    in[0] = 1;
    one = (struct i2c_msg){REGS, I2C_M_RECV_LEN, 33, in};
    expect("I2C_RDWR counted write", rdwr(&one, 1), -1, EINVAL);
    one = (struct i2c_msg){REGS, I2C_M_RD | I2C_M_RECV_LEN, 32, in};
    expect("I2C_RDWR counted read without room", rdwr(&one, 1), -1, EINVAL);
    one = (struct i2c_msg){REGS, I2C_M_RD, 0, in};
    expect("I2C_RDWR read of no bytes", rdwr(&one, 1), -1, EOPNOTSUPP);
    /* The message is well formed and does go out on the bus; ENXIO tells that nobody acknowledged
       the address. */
    one = (struct i2c_msg){ABSENT, 0, 1, reg};
    expect("I2C_RDWR to an absent device", rdwr(&one, 1), -1, ENXIO);

    /* The register file holds 3, 0xa1, 0xa2, 0xa3 from 0x10: a block of three. */
    unsigned char set[] = {0x10, 3, 0xa1, 0xa2, 0xa3};
    one = (struct i2c_msg){REGS, 0, sizeof set, set};
    /* I2C_RDWR returns the number of messages, so this is 1 although five bytes were written. The
       first byte sets the register and the other four are stored from there on. */
    expect("I2C_RDWR write", rdwr(&one, 1), 1, 0);
    unsigned char at[1] = {0x10};
    memset(in, 0, sizeof in);
    /* The memset has just cleared this byte, and the counted read needs the 1 again. After the
       call the device's own count, 3, has replaced it. */
    in[0] = 1;
    m[0] = (struct i2c_msg){REGS, 0, 1, at};
    m[1] = (struct i2c_msg){REGS, I2C_M_RD | I2C_M_RECV_LEN, 33, in};
    expect("I2C_RDWR counted read", rdwr(m, 2), 2, 0);
    if (in[0] != 3 || in[1] != 0xa1 || in[3] != 0xa3) {
        printf("FAIL I2C_RDWR counted read: %02x %02x %02x %02x\n", in[0], in[1], in[2], in[3]);
        ++Failures;
    }
}

static void smbusCases(void) {
    union i2c_smbus_data data;
    memset(&data, 0, sizeof data);
    expect("I2C_SMBUS NULL", ioctl(Fd, I2C_SMBUS, NULL), -1, EFAULT);
    /* Sizes run from 0 to 8, so 9 is the first unknown one. */
    expect("I2C_SMBUS size 9", smbus(I2C_SMBUS_READ, 0, 9, &data), -1, EINVAL);
    expect("I2C_SMBUS read_write 2", smbus(2, 0, I2C_SMBUS_BYTE_DATA, &data), -1, EINVAL);
    expect("I2C_SMBUS no data", smbus(I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE_DATA, NULL), -1, EINVAL);
    expect("I2C_SMBUS bad data", smbus(I2C_SMBUS_WRITE, 0, I2C_SMBUS_BYTE_DATA, BAD), -1, EFAULT);
    /* One more than a block can hold. For the I2C block read the same byte is the length asked
       for, so it is checked on a read as well. */
    data.block[0] = 33;
    expect("I2C_SMBUS block write of 33", smbus(I2C_SMBUS_WRITE, 0, I2C_SMBUS_BLOCK_DATA, &data), -1, EINVAL);
    expect("I2C_SMBUS I2C block of 33", smbus(I2C_SMBUS_READ, 0, I2C_SMBUS_I2C_BLOCK_DATA, &data), -1, EINVAL);
    expect("I2C_SMBUS quick read", smbus(I2C_SMBUS_READ, 0, I2C_SMBUS_QUICK, NULL), -1, EOPNOTSUPP);
    expect("I2C_SMBUS quick write", smbus(I2C_SMBUS_WRITE, 0, I2C_SMBUS_QUICK, NULL), 0, 0);
    /* Stored low byte first: 0xb1 at register 0x40 and 0xb2 at 0x41. The old block read further
       down expects those two bytes in that order. */
    data.word = 0xb2b1;
    expect("I2C_SMBUS word write", smbus(I2C_SMBUS_WRITE, 0x40, I2C_SMBUS_WORD_DATA, &data), 0, 0);
    /* Cleared so that a read that returns nothing can't pass with the value just written. */
    data.word = 0;
    expect("I2C_SMBUS word read", smbus(I2C_SMBUS_READ, 0x40, I2C_SMBUS_WORD_DATA, &data), 0, 0);
    if (data.word != 0xb2b1) {
        printf("FAIL I2C_SMBUS word read: %#x\n", data.word);
        ++Failures;
    }
    /* The old I2C block read takes 32 bytes whatever block[0] says. */
    memset(&data, 0, sizeof data);
    expect("I2C_SMBUS I2C block (old)", smbus(I2C_SMBUS_READ, 0x40, I2C_SMBUS_I2C_BLOCK_BROKEN, &data), 0, 0);
    if (data.block[0] != 32 || data.block[1] != 0xb1 || data.block[2] != 0xb2) {
        printf("FAIL I2C_SMBUS I2C block (old): %u %02x %02x\n", data.block[0], data.block[1], data.block[2]);
        ++Failures;
    }
    /* The address is changed for two cases and set back to REGS below, because readWriteCases
       starts without choosing one. */
    ioctl(Fd, I2C_SLAVE, ABSENT);
    expect("I2C_SMBUS at an absent device", smbus(I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE_DATA, &data), -1, ENXIO);
    expect("I2C_SMBUS quick write at an absent device", smbus(I2C_SMBUS_WRITE, 0, I2C_SMBUS_QUICK, NULL), -1, ENXIO);
    ioctl(Fd, I2C_SLAVE, REGS);
}

static void readWriteCases(const char *device) {
    /* 0x50 is a register number here, not the EEPROM: a plain write goes to the selected REGS. It
       stores 0xc1 at 0x50 and 0xc2 at 0x51. */
    unsigned char bytes[3] = {0x50, 0xc1, 0xc2};
    expect("write", write(Fd, bytes, 3), 3, 0);
    /* The write before moved the register pointer past its data. Sending 0x50 alone moves it back,
       so that the read finds 0xc1 and 0xc2. */
    expect("write of the pointer", write(Fd, bytes, 1), 1, 0);
    memset(bytes, 0, sizeof bytes);
    expect("read", read(Fd, bytes, 2), 2, 0);
    if (bytes[0] != 0xc1 || bytes[1] != 0xc2) {
        printf("FAIL read: %02x %02x\n", bytes[0], bytes[1]);
        ++Failures;
    }
    expect("read to a bad address", read(Fd, BAD, 1), -1, EFAULT);
    expect("write from a bad address", write(Fd, BAD, 1), -1, EFAULT);
    ioctl(Fd, I2C_SLAVE, ABSENT);
    expect("read at an absent device", read(Fd, bytes, 1), -1, ENXIO);
    ioctl(Fd, I2C_SLAVE, REGS);
    /* A second open is an open file of its own, with its own access mode; Fd stays writable. */
    const int readOnly = open(device, O_RDONLY);
    expect("open read-only", readOnly >= 0 ? 0 : -1, 0, 0);
    expect("write on a read-only descriptor", write(readOnly, bytes, 1), -1, EBADF);
    /* A duplicate shares the open file, and so its address. */
    const int copy = dup(Fd);
    expect("read on a duplicate", read(copy, bytes, 1), 1, 0);
    close(copy);
    close(readOnly);
}

/* Lets the parent act between the open and the read: it waits for "ready", changes the emulator,
   then sends a line. Without the fflush the word would stay in the buffer when stdout is a pipe,
   and both sides would wait. End of input gives status 2. */
static int readOnce(unsigned address) {
    char line[16];
    printf("ready\n");
    fflush(stdout);
    if (!fgets(line, sizeof line, stdin))
        return 2;
    union i2c_smbus_data data;
    ioctl(Fd, I2C_SLAVE, address);
    const long r = smbus(I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE_DATA, &data);
    /* The outcome is in the text alone; the exit status is 0 for a failed read too. */
    printf("%s\n", errnoName(r < 0 ? errno : 0));
    return 0;
}

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: errnos DEVICE table | errnos DEVICE read ADDR\n");
        return 2;
    }
    Fd = open(argv[1], O_RDWR);
    if (Fd < 0) {
        fprintf(stderr, "errnos: cannot open %s: %s\n", argv[1], strerror(errno));
        return 2;
    }
    /* Base 0 accepts the address as 0x20 or as 32. */
    if (strcmp(argv[2], "read") == 0 && argc == 4)
        return readOnce((unsigned)strtoul(argv[3], NULL, 0));
    /* The order matters: addressCases selects REGS, and smbusCases selects it again at its end for
       readWriteCases. */
    addressCases();
    funcsCases();
    rdwrCases();
    smbusCases();
    readWriteCases(argv[1]);
    printf("%d cases failed\n", Failures);
    /* Reduced to 0 or 1, because an exit status keeps just 8 bits and a count of 256 would read as
       success. */
    return Failures != 0;
}
