// The daemon client's system part on Linux: where a daemon listens, and the
// Unix stream socket to it.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "bus_internal.h"
#include "bus_remote.h"

namespace {

constexpr const char *SYSTEM_FOLDER = "/run/buslink";

// The name a daemon's socket takes from its device: the base name of the
// device itself, links followed, so that a /dev/serial/by-id name and the
// tty name find the same daemon.
std::string SocketName(const std::string &device) {
    char real[PATH_MAX];
    const std::string path = realpath(device.c_str(), real) != nullptr ? real : device;
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string UserFolder() {
    const char *xdg = std::getenv("XDG_RUNTIME_DIR");
    return xdg != nullptr && xdg[0] == '/' ? std::string(xdg) + "/buslink" : "";
}

}  // namespace

std::string BusDevicePath(const BusPort &port) {
    if (port.Device[0] != '\0')
        return port.Device;
    return "/dev/ttyS" + std::to_string(port.ComNo - 1);
}

uint64_t BusDeviceId(const std::string &device) {
    struct stat st;
    return stat(device.c_str(), &st) == 0 && S_ISCHR(st.st_mode) ? static_cast<uint64_t>(st.st_rdev) : 0;
}

std::vector<std::string> BusDaemonPlaces(const std::string &device) {
    const std::string name = SocketName(device) + ".sock";
    std::vector<std::string> places{std::string(SYSTEM_FOLDER) + "/" + name};
    if (const std::string user = UserFolder(); !user.empty())
        places.push_back(user + "/" + name);
    return places;
}

std::string BusDaemonDefault(const std::string &device) {
    const std::string folder = geteuid() == 0 ? SYSTEM_FOLDER : UserFolder();
    return folder.empty() ? "" : folder + "/" + SocketName(device) + ".sock";
}

intptr_t BusSocketConnect(const std::string &path, bool *denied) {
    *denied = false;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path)
        return -1;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    // Where no socket is, or none this user can see, there is nothing to
    // connect to: a cheap look first.
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
        return -1;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        *denied = errno == EACCES || errno == EPERM;
        close(fd);
        return -1;
    }
    return fd;
}

void BusSocketClose(intptr_t s) {
    if (s >= 0)
        close(static_cast<int>(s));
}

bool BusSocketSend(intptr_t s, const std::vector<uint8_t> &bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t n = send(static_cast<int>(s), bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

long BusSocketReceive(intptr_t s, uint8_t *into, size_t room, uint64_t deadline) {
    for (;;) {
        const uint64_t now = BusNow();
        pollfd p{static_cast<int>(s), POLLIN, 0};
        const int ready = poll(&p, 1, now >= deadline ? 0 : static_cast<int>(std::min<uint64_t>(deadline - now, 1000)));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return -1;
        if (ready == 0) {
            if (BusNow() >= deadline)
                return -2;
            continue;
        }
        const ssize_t n = recv(static_cast<int>(s), into, room, 0);
        if (n < 0 && errno == EINTR)
            continue;
        return n < 0 ? -1 : static_cast<long>(n);
    }
}
