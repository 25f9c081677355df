// The daemon's Unix stream socket: made safely, with the serial device's
// group and mode, and removed at the end only while it is still ours.
#pragma once

#include <sys/types.h>

#include <string>

struct ListenSocket {
    int Fd = -1;
    std::string Path;
    dev_t Dev = 0;  // the socket file's identity, to remove only our own
    ino_t Ino = 0;
};

// The default socket of a port: BusDaemonSocket's, with NAME in place of the
// device's name when one is given. "" with *error set when there is none.
std::string DefaultSocketPath(const std::string &port, const std::string &name, std::string *error);

// Why path cannot be ours: a symbolic link, another file, or a socket that a
// live daemon answers on. "" when it is free or holds a dead socket.
std::string PlaceProblem(const std::string &path);

// Listens at path. makeFolder: the folder is the default one, made here
// (0755 for root, else 0700) and refused unless it is ours and no one
// else may write in it. An existing socket is taken over only when nothing
// answers on it; a symbolic link or any other file there is refused, never
// followed. The socket gets the group of device and its read and write bits;
// with device "" (a network port) it stays the daemon's user's own (0600).
// "" on success, else what is wrong.
std::string Listen(const std::string &path, bool makeFolder, const std::string &device, ListenSocket *out);

// Closes the socket and removes its file, unless another took its place.
void Unlisten(ListenSocket *s);

// The peer's process, user and group, as the kernel tells them.
struct Peer {
    pid_t Pid = 0;
    uid_t Uid = 0;
    gid_t Gid = 0;
};
bool PeerOf(int fd, Peer *peer);
