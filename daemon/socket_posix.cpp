// The listening socket on Linux.
#include "socket_posix.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <buslink/bus.h>

namespace {

constexpr int BACKLOG = 16;

std::string Errno(const std::string &what) { return what + ": " + std::strerror(errno); }

bool Address(const std::string &path, sockaddr_un *a) {
    std::memset(a, 0, sizeof *a);
    a->sun_family = AF_UNIX;
    if (path.size() >= sizeof a->sun_path)
        return false;
    std::memcpy(a->sun_path, path.c_str(), path.size() + 1);
    return true;
}

std::string FolderOf(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The default folder: made if missing, and then it must be a real folder
// of ours that nobody else can write in, so that nobody can put a socket
// or a link in our place.
std::string MakeFolder(const std::string &folder) {
    const mode_t mode = geteuid() == 0 ? 0755 : 0700;
    if (mkdir(folder.c_str(), mode) != 0 && errno != EEXIST)
        return Errno("cannot make " + folder);
    struct stat st;
    if (lstat(folder.c_str(), &st) != 0)
        return Errno(folder);
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022) != 0)
        return folder + " is not a folder of this user that only it may write in; not used";
    return "";
}

// Whether a daemon answers on the socket at path.
bool Answers(const std::string &path) {
    sockaddr_un a;
    if (!Address(path, &a))
        return false;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool answered = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return answered;
}

// What stands at path before we bind: nothing, or a dead socket (removed).
std::string ClearPlace(const std::string &path) {
    if (std::string e = PlaceProblem(path); !e.empty())
        return e;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return "";
    if (unlink(path.c_str()) != 0)
        return Errno("cannot remove the stale socket " + path);
    return "";
}

// Gives the socket file the device's group and read and write bits; with
// no device it keeps the mode it was made with, its user's own. The file is
// reached through a descriptor that did not follow a link, and checked to
// be the socket just made by this user.
std::string FollowDevice(const std::string &path, const std::string &device, ListenSocket *out) {
    const int fd = open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return Errno(path);
    struct stat st {};
    struct stat dev {};
    std::string error;
    if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != geteuid())
        error = path + " changed under us; not used";
    else if (device.empty()) {
        // Its mode from the bind stays.
    } else if (stat(device.c_str(), &dev) != 0)
        error = Errno(device);
    else if (fchownat(fd, "", static_cast<uid_t>(-1), dev.st_gid, AT_EMPTY_PATH) != 0)
        error = Errno("cannot give " + path + " the group of " + device);
    else if (chmod(("/proc/self/fd/" + std::to_string(fd)).c_str(), dev.st_mode & 0666) != 0)
        error = Errno("cannot give " + path + " the mode of " + device);
    out->Dev = st.st_dev;
    out->Ino = st.st_ino;
    close(fd);
    return error;
}

}  // namespace

std::string PlaceProblem(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? "" : Errno(path);
    if (S_ISLNK(st.st_mode))
        return path + " is a symbolic link; not followed, remove it or choose another --socket";
    if (!S_ISSOCK(st.st_mode))
        return path + " exists and is no socket; remove it or choose another --socket";
    if (Answers(path))
        return "another daemon answers at " + path;
    return "";
}

std::string DefaultSocketPath(const std::string &port, const std::string &name, std::string *error) {
    char path[BUS_PORT_PATH_MAX];
    if (BusDaemonSocket(port.c_str(), path, sizeof path) != BUS_OK) {
        *error = "no default socket for " + port + " (XDG_RUNTIME_DIR is unset); give --socket PATH";
        return "";
    }
    if (name.empty())
        return path;
    return FolderOf(path) + "/" + name + ".sock";
}

std::string Listen(const std::string &path, bool makeFolder, const std::string &device, ListenSocket *out) {
    sockaddr_un a;
    if (!Address(path, &a))
        return "socket path too long: " + path;
    if (makeFolder)
        if (std::string e = MakeFolder(FolderOf(path)); !e.empty())
            return e;
    if (std::string e = ClearPlace(path); !e.empty())
        return e;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return Errno("socket");
    // Made without access for anyone else, until it has the device's.
    const mode_t old = umask(0177);
    const int bound = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    umask(old);
    if (bound != 0) {
        const std::string e = Errno("cannot listen at " + path);
        close(fd);
        return e;
    }
    out->Fd = fd;
    out->Path = path;
    if (std::string e = FollowDevice(path, device, out); !e.empty()) {
        Unlisten(out);
        return e;
    }
    if (listen(fd, BACKLOG) != 0) {
        const std::string e = Errno("listen");
        Unlisten(out);
        return e;
    }
    return "";
}

void Unlisten(ListenSocket *s) {
    if (s->Fd < 0)
        return;
    struct stat st;
    if (lstat(s->Path.c_str(), &st) == 0 && st.st_dev == s->Dev && st.st_ino == s->Ino)
        unlink(s->Path.c_str());
    close(s->Fd);
    s->Fd = -1;
}

bool PeerOf(int fd, Peer *peer) {
    ucred c{};
    socklen_t n = sizeof c;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &c, &n) != 0)
        return false;
    *peer = Peer{c.pid, c.uid, c.gid};
    return true;
}
