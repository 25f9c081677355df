// Serial port discovery through /dev and sysfs, and the diagnosis of a port
// that would not open, on Linux; the Windows form is serial_ports_win32.cpp.
#include "ports.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

namespace busports {

namespace {

// The kinds of port, in the order they are listed: USB adapters first,
// since that is what a Vantik adapter is usually plugged into.
constexpr const char *KINDS[] = {"ttyUSB", "ttyACM", "ttyS"};

std::vector<std::string> folderEntries(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (const dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                names.emplace_back(e->d_name);
        closedir(d);
    }
    return names;
}

// The kind's index and the number of a name such as "ttyUSB12", or nullopt.
std::optional<std::pair<size_t, unsigned long>> portName(const std::string &name) {
    for (size_t k = 0; k < std::size(KINDS); ++k) {
        const std::string prefix = KINDS[k];
        if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
            std::all_of(name.begin() + prefix.size(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::make_pair(k, std::stoul(name.substr(prefix.size())));
    }
    return std::nullopt;
}

bool isCharDevice(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

// The 8250 driver registers ttyS ports whether or not a UART answers; sysfs
// says which have one (type 0 is PORT_UNKNOWN).
bool hasUart(const PortDirs &dirs, const std::string &name) {
    struct stat st {};
    if (lstat((dirs.sys + "/" + name + "/device").c_str(), &st) != 0)
        return false;
    std::ifstream typeFile(dirs.sys + "/" + name + "/type");
    int type = -1;
    return !(typeFile >> type) || type != 0;
}

// The by-id links (relative or absolute) that lead to device.
std::vector<std::string> byIdNames(const PortDirs &dirs, const std::string &device) {
    namespace fs = std::filesystem;
    const fs::path folder = dirs.dev + "/serial/by-id";
    std::vector<std::string> names;
    for (const std::string &name : folderEntries(folder.string())) {
        std::error_code error;
        const fs::path target = fs::read_symlink(folder / name, error);
        if (!error && (folder / target).lexically_normal() == fs::path(device).lexically_normal())
            names.push_back((folder / name).string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string systemText(int error) { return std::strerror(error); }

std::string permissionText(const std::string &path, const struct stat &st) {
    const group *g = getgrgid(st.st_gid);
    const bool groupMayUse = (st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
    if (g != nullptr && st.st_gid != 0 && groupMayUse)
        return "Error: cannot open " + path + ": Permission denied (add yourself to the group that owns it, " +
               g->gr_name + " here, and log in again)";
    const passwd *owner = getpwuid(st.st_uid);
    return "Error: cannot open " + path + ": Permission denied (only its owner" +
           (owner ? std::string(" ") + owner->pw_name : std::string()) +
           " may open it; a udev rule can give it to the dialout group, see the README)";
}

// UNIX 98 pseudo-terminal slaves, /dev/pts/N: majors 136 to 143.
bool isPtySlave(const struct stat &st) { return major(st.st_rdev) >= 136 && major(st.st_rdev) <= 143; }

// EBUSY at the open is the kernel's exclusive mark (TIOCEXCL), EWOULDBLOCK
// another program's lock. A lock ends with its holder; the mark does not
// when the tty outlives it, as a pseudo-terminal does while its other side
// is open. So a mark that nobody holds is named as what it is.
std::string inUseText(const std::string &path, int error, const struct stat &st) {
    bool seenAll = false;
    const std::vector<std::string> holders = portHolders(path, &seenAll);
    std::string text = "Error: " + path + " is in use by another program";
    // Only its owner (and root) may open a pseudo-terminal: for the owner,
    // its own programs are the ones to look at.
    const bool ownPty = isPtySlave(st) && st.st_uid == getuid();
    if (holders.empty() && error == EBUSY && (seenAll || ownPty))
        return "Error: " + path + " is marked for exclusive use (TIOCEXCL), but " +
               (seenAll ? "no program has it open" : "none of your programs has it open") +
               ": one that ended left the mark " +
               (isPtySlave(st) ? "behind, and it lasts while the pseudo-terminal's other side is open; restart the "
                                 "program on that side (vantik-sim makes a new one), or clear the mark as root "
                                 "(ioctl TIOCNXCL)"
                               : "behind; unplug the device or clear the mark as root (ioctl TIOCNXCL)");
    if (holders.empty())
        return text + " (close it, or find it with 'fuser " + path + "' as root" +
               (error == EBUSY ? "; none there means that a program that ended left it marked exclusive" : "") + ")";
    text += holders.size() == 1 ? " (pid " : " (pids ";
    for (size_t i = 0; i < holders.size(); ++i)
        text += (i ? "; " : "") + holders[i];
    return text + ")";
}

// The terminals that the library refuses to drive although they open as a
// port does, told apart as its port does (port_posix.cpp): by the device number, TIOCGPTN
// (only a pseudo-terminal master answers it) and tcgetsid (answered on this
// process's own controlling terminal only). nullptr for any other.
const char *refusedTerminal(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode))
        return nullptr;
    const unsigned devMajor = major(st.st_rdev), devMinor = minor(st.st_rdev);
    if (devMajor == 5 && devMinor == 1)
        return "the system console";
    if (devMajor == 4 && devMinor < 64)  // 4,64 and up are the on-board ports ttyS
        return "a virtual console";
    unsigned ptyNumber = 0;
    if ((devMajor == 5 && devMinor == 2) || devMajor == 2 || ioctl(fd, TIOCGPTN, &ptyNumber) == 0)
        return "the master side of a pseudo-terminal";
    const pid_t session = tcgetsid(fd);
    if ((devMajor == 5 && devMinor == 0) || (session != -1 && session == getsid(0)))
        return "the terminal this program runs in";
    return nullptr;
}

// Opens the device again as the library does, to see what stops it; a
// terminal that the library refuses is named in *refused.
int probeOpen(const std::string &path, const char **refused) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno;
    int error = 0;
    if (!isatty(fd))
        error = ENOTTY;
    else if ((*refused = refusedTerminal(fd)) != nullptr)
        error = ENOTTY;
    else if (flock(fd, LOCK_EX | LOCK_NB) != 0)
        error = errno;
    close(fd);
    return error;
}

}  // namespace

std::vector<SerialPort> listSerialPorts(const PortDirs &dirs) {
    std::vector<std::pair<std::pair<size_t, unsigned long>, std::string>> found;
    for (const std::string &name : folderEntries(dirs.dev)) {
        const auto kind = portName(name);
        const std::string device = dirs.dev + "/" + name;
        if (!kind || !isCharDevice(device))
            continue;
        if (std::string(KINDS[kind->first]) == "ttyS" && !hasUart(dirs, name))
            continue;
        found.emplace_back(*kind, device);
    }
    std::sort(found.begin(), found.end());
    std::vector<SerialPort> ports;
    for (const auto &f : found)
        ports.push_back({f.second, byIdNames(dirs, f.second)});
    return ports;
}

std::string portProblem(const std::string &path, int openError, const std::vector<SerialPort> &ports) {
    const std::string missing = "Error: " + path + " does not exist; serial ports here: " + portListText(ports);
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR)
            return missing;
        return "Error: cannot open " + path + ": " + systemText(error);
    }
    if (!S_ISCHR(st.st_mode))
        return "Error: " + path + " is not a serial port";
    const char *refused = nullptr;
    const int error = openError != 0 ? openError : probeOpen(path, &refused);
    if (refused != nullptr)
        return "Error: " + path + " is not a serial port to use (" + refused + ")";
    switch (error) {
    case 0:
        return "";
    case ENOENT:
        return missing;
    case EACCES:
    case EPERM:
        return permissionText(path, st);
    case EBUSY:
    case EWOULDBLOCK:
        return inUseText(path, error, st);
    case ENOTTY:
    case EINVAL:
        return "Error: " + path + " is not a serial port";
    case ENXIO:
    case ENODEV:
        return "Error: cannot open " + path + ": " + systemText(error) +
               " (no serial hardware answers there; serial ports here: " + portListText(ports) + ")";
    default:
        return "Error: cannot open " + path + ": " + systemText(error);
    }
}

std::vector<std::string> portHolders(const std::string &path, bool *seenAll) {
    if (seenAll)
        *seenAll = false;
    struct stat target {};
    if (stat(path.c_str(), &target) != 0 || !S_ISCHR(target.st_mode))
        return {};
    bool all = true;
    const std::string self = std::to_string(getpid());
    std::vector<std::pair<long, std::string>> holders;
    for (const std::string &pid : folderEntries("/proc")) {
        if (pid == self || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        const std::string fdDir = "/proc/" + pid + "/fd";
        // A process that ended meanwhile hides nothing; one of another user does.
        if (access(fdDir.c_str(), R_OK | X_OK) != 0 && errno != ENOENT)
            all = false;
        for (const std::string &fd : folderEntries(fdDir)) {
            struct stat st {};
            if (stat((fdDir + "/" + fd).c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == target.st_rdev) {
                std::string comm;
                std::getline(std::ifstream("/proc/" + pid + "/comm"), comm);
                holders.emplace_back(std::stol(pid), comm.empty() ? pid : pid + ", " + comm);
                break;
            }
        }
    }
    std::sort(holders.begin(), holders.end());
    if (seenAll)
        *seenAll = all;
    std::vector<std::string> texts;
    for (const auto &h : holders)
        texts.push_back(h.second);
    return texts;
}

}  // namespace busports
