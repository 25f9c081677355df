// The serial port list and the diagnosis of ports that would not open,
// through real files, folders, devices and a port held by another process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "ports.h"

namespace busports {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class SerialPortsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "buslink_ports_XXXXXX";
        dir = mkdtemp(pattern.data());
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
    std::string path(const std::string &name) const { return dir + "/" + name; }
    void folder(const std::string &name) const { std::system(("mkdir -p '" + path(name) + "'").c_str()); }
    void link(const std::string &target, const std::string &name) const {
        ASSERT_EQ(symlink(target.c_str(), path(name).c_str()), 0) << name;
    }
    void put(const std::string &name, const std::string &text) const { std::ofstream(path(name)) << text; }
    std::string dir;
};

// A pseudo-terminal: a character device that is a tty, as a USB serial port is.
struct Pty {
    Pty() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        grantpt(master);
        unlockpt(master);
        device = ptsname(master);
    }
    ~Pty() { close(master); }
    int master;
    std::string device;
};

TEST_F(SerialPortsTest, ListsUsbPortsAndTtySWithAUartWithTheirByIdNames) {
    // Links to /dev/null stand in for the character devices.
    folder("dev/serial/by-id");
    for (const char *name : {"ttyUSB1", "ttyUSB0", "ttyACM0", "ttyS0", "ttyS1", "ttyS2", "ttyUSBx", "tty0"})
        link("/dev/null", std::string("dev/") + name);
    put("dev/ttyUSB2", "a regular file, not a device");
    link("../../ttyUSB1", "dev/serial/by-id/usb-FTDI_FT232R_A1B2-if00-port0");
    link(path("dev/ttyACM0"), "dev/serial/by-id/usb-Vantik_I2C-if00");
    // ttyS0 has a UART (type 4, 16550A), ttyS1 is registered without one,
    // ttyS2 has no device at all.
    folder("sys/ttyS0");
    folder("sys/ttyS1");
    folder("sys/ttyS2");
    link("../../serial8250", "sys/ttyS0/device");
    link("../../serial8250", "sys/ttyS1/device");
    put("sys/ttyS0/type", "4\n");
    put("sys/ttyS1/type", "0\n");

    const std::vector<SerialPort> ports = listSerialPorts({path("dev"), path("sys")});
    std::vector<std::string> devices;
    for (const SerialPort &p : ports)
        devices.push_back(p.device);
    EXPECT_THAT(devices, ElementsAre(path("dev/ttyUSB0"), path("dev/ttyUSB1"), path("dev/ttyACM0"), path("dev/ttyS0")));
    EXPECT_TRUE(ports[0].byId.empty());
    EXPECT_THAT(ports[1].byId, ElementsAre(path("dev/serial/by-id/usb-FTDI_FT232R_A1B2-if00-port0")));
    EXPECT_THAT(ports[2].byId, ElementsAre(path("dev/serial/by-id/usb-Vantik_I2C-if00")));
    EXPECT_EQ(portListText(ports), devices[0] + ", " + devices[1] + ", " + devices[2] + ", " + devices[3]);
    EXPECT_EQ(portListText({}), "none found");
}

TEST_F(SerialPortsTest, SaysWhatIsWrongWithAPathThatIsNoUsablePort) {
    put("image.bin", "data");
    folder("folder");
    const Pty pty;
    const std::vector<SerialPort> ports = {{"/dev/ttyUSB0", {}}, {"/dev/ttyACM0", {}}};
    const struct {
        std::string path;
        int openError;
        std::string message;
    } cases[] = {
        {path("ttyUSB9"), 0,
         "Error: " + path("ttyUSB9") + " does not exist; serial ports here: /dev/ttyUSB0, /dev/ttyACM0"},
        {path("no/ttyUSB9"), 0,
         "Error: " + path("no/ttyUSB9") + " does not exist; serial ports here: /dev/ttyUSB0, /dev/ttyACM0"},
        {path("image.bin"), 0, "Error: " + path("image.bin") + " is not a serial port"},
        {path("folder"), 0, "Error: " + path("folder") + " is not a serial port"},
        {"/dev/null", 0, "Error: /dev/null is not a serial port"},               // looked at again: not a tty
        {pty.device, ENOTTY, "Error: " + pty.device + " is not a serial port"},  // from the log
        {pty.device, EIO, "Error: cannot open " + pty.device + ": Input/output error"},
        {pty.device, 0, ""},  // nothing wrong with the port itself
        {"/dev/ptmx", 0, "Error: /dev/ptmx is not a serial port to use (the master side of a pseudo-terminal)"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(portProblem(c.path, c.openError, ports), c.message) << c.path;
    EXPECT_EQ(portProblem(path("ttyUSB9"), 0, {}),
              "Error: " + path("ttyUSB9") + " does not exist; serial ports here: none found");
}

TEST_F(SerialPortsTest, APortHeldByAnotherProcessNamesIt) {
    const Pty pty;
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        // As a terminal program holds a port: exclusive, locked, open.
        const int fd = open(pty.device.c_str(), O_RDWR | O_NOCTTY);
        const bool held = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 && ioctl(fd, TIOCEXCL) == 0;
        (void)!write(ready[1], held ? "y" : "n", 1);
        pause();
        _exit(0);
    }
    char answer = 0;
    ASSERT_EQ(read(ready[0], &answer, 1), 1);
    ASSERT_EQ(answer, 'y');
    close(ready[0]);
    close(ready[1]);

    const std::string message = portProblem(pty.device, 0, {});
    EXPECT_THAT(message, HasSubstr("Error: " + pty.device + " is in use by another program (pid " +
                                   std::to_string(holder) + ", "));
    // The library's log gives EBUSY for a TIOCEXCL port and EWOULDBLOCK for a locked one.
    EXPECT_THAT(portProblem(pty.device, EBUSY, {}), HasSubstr("(pid " + std::to_string(holder)));
    EXPECT_THAT(portProblem(pty.device, EWOULDBLOCK, {}), HasSubstr("(pid " + std::to_string(holder)));
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(portProblem(pty.device, 0, {}), "");
    // The holder's exclusive mark outlives it, while the pseudo-terminal's
    // other side is open: said so, not blamed on a program.
    EXPECT_EQ(portProblem(pty.device, EBUSY, {}),
              "Error: " + pty.device + " is marked for exclusive use (TIOCEXCL), but " +
                  (geteuid() == 0 ? "no program has it open" : "none of your programs has it open") +
                  ": one that ended left the mark behind, and it lasts while the pseudo-terminal's other side is "
                  "open; restart the program on that side (vantik-sim makes a new one), or clear the mark as root "
                  "(ioctl TIOCNXCL)");
    // A lock ends with its holder: a refusal by one names no mark.
    EXPECT_THAT(portProblem(pty.device, EWOULDBLOCK, {}),
                HasSubstr("is in use by another program (close it, or find it"));
}

TEST_F(SerialPortsTest, PermissionDeniedNamesTheGroupThatOwnsThePort) {
    // A device node of its own, with the group and mode of a USB serial port.
    if (mknod(path("ttyUSB0").c_str(), S_IFCHR | 0660, makedev(1, 3)) != 0)
        GTEST_SKIP() << "making a device node needs root";
    const group *dialout = getgrnam("dialout");
    const gid_t gid = dialout ? dialout->gr_gid : 20;
    const std::string name = dialout ? dialout->gr_name : std::to_string(gid);
    ASSERT_EQ(chown(path("ttyUSB0").c_str(), 0, gid), 0);
    ASSERT_EQ(chmod(path("ttyUSB0").c_str(), 0660), 0);
    EXPECT_EQ(portProblem(path("ttyUSB0"), EACCES, {}),
              "Error: cannot open " + path("ttyUSB0") +
                  ": Permission denied (add yourself to the group that owns it, " + name + " here, and log in again)");
    ASSERT_EQ(chmod(path("ttyUSB0").c_str(), 0600), 0);
    EXPECT_EQ(portProblem(path("ttyUSB0"), EACCES, {}),
              "Error: cannot open " + path("ttyUSB0") +
                  ": Permission denied (only its owner root may open it; a udev rule can give it to the dialout "
                  "group, see the README)");
}

}  // namespace
}  // namespace busports
