// buslinkd: owns one adapter and shares it with every program of the
// machine through a Unix stream socket (docs/daemon-protocol.md).
//
//   buslinkd --port PORT [--socket PATH] [--name NAME] [--foreground] [link options]
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "link.h"
#include "server.h"
#include "socket_posix.h"
#include <buslink/bus.h>

namespace {

const char USAGE[] = "usage: buslinkd --port PORT [--socket PATH] [--name NAME] [--foreground]\n"
                     "                [--bit-rate 1|2] [--bus-timeout MS] [--own-address ADDR]\n"
                     "                [--log FILE] [--log-level 1..4] [--max-clients N]\n"
                     "Shares the adapter on PORT with every program of the machine: they open the\n"
                     "port as before and the library goes through this daemon.\n"
                     "  --socket PATH  listen at PATH (default /run/buslink/NAME.sock as root,\n"
                     "                 else $XDG_RUNTIME_DIR/buslink/NAME.sock)\n"
                     "  --name NAME    the socket's name (default the device's base name, ttyUSB0)\n"
                     "  --foreground   stay in the foreground (default: detach once serving)\n"
                     "Example: buslinkd --port ttyUSB0\n";

struct Args {
    std::string Port, Socket, Name, Log;
    bool Foreground = false;
    BusOptions Options{};
    uint32_t MaxClients = 64;
};

bool Number(const char *s, unsigned long max, uint32_t *out) {
    char *end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(s, &end, 0);
    if (errno != 0 || end == s || *end != '\0' || v > max)
        return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// 0 when parsed, else the exit status (2 for a usage error, 0 after --help).
int Parse(int argc, char **argv, Args *a) {
    BusOptionsInit(&a->Options);
    for (int i = 1; i < argc; ++i) {
        const std::string o = argv[i];
        if (o == "--help") {
            std::fputs(USAGE, stdout);
            return -1;
        }
        if (o == "--foreground") {
            a->Foreground = true;
            continue;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "buslinkd: unknown option or missing value: %s\n%s", o.c_str(), USAGE);
            return 2;
        }
        const char *v = argv[++i];
        bool ok = true;
        if (o == "--port")
            a->Port = v;
        else if (o == "--socket")
            a->Socket = v;
        else if (o == "--name")
            ok = *v != '\0' && std::strchr(v, '/') == nullptr && (a->Name = v, true);
        else if (o == "--log")
            a->Log = v;
        else if (o == "--bit-rate")
            ok = Number(v, 2, &a->Options.BitRate) && a->Options.BitRate >= 1;
        else if (o == "--bus-timeout")
            ok = Number(v, 65535, &a->Options.BusTimeoutMs);
        else if (o == "--own-address")
            ok =
                Number(v, 0xFE, &a->Options.OwnAddress) && a->Options.OwnAddress != 0 && a->Options.OwnAddress % 2 == 0;
        else if (o == "--log-level")
            ok = Number(v, 4, &a->Options.LogLevel);
        else if (o == "--max-clients")
            ok = Number(v, 1024, &a->MaxClients) && a->MaxClients >= 1;
        else {
            std::fprintf(stderr, "buslinkd: unknown option %s\n%s", o.c_str(), USAGE);
            return 2;
        }
        if (!ok) {
            std::fprintf(stderr, "buslinkd: invalid value '%s' for %s\n", v, o.c_str());
            return 2;
        }
    }
    if (a->Port.empty()) {
        std::fprintf(stderr, "buslinkd: --port PORT is required\n%s", USAGE);
        return 2;
    }
    a->Options.LogFilePath = a->Log.empty() ? nullptr : a->Log.c_str();
    if (!a->Log.empty() && a->Options.LogLevel == 0)
        a->Options.LogLevel = 2;
    return 0;
}

// The device file the port name stands for, or a network port's URL as given.
std::string DevicePath(const std::string &port) {
    BusPort p;
    if (BusResolvePort(port.c_str(), &p) != BUS_OK)
        return "";
    if (p.Device[0] != '\0')
        return p.Device;
    return "/dev/ttyS" + std::to_string(p.ComNo - 1);
}

// A server's serial port on the network: no device file here, so nothing
// to take the socket's group and mode from, and no device number.
bool IsNetwork(const std::string &device) { return device.starts_with("tcp://") || device.starts_with("rfc2217://"); }

// Detaches from the terminal once the socket is ready: the parent waits for
// the child's word, so that its exit status says whether the daemon serves.
int Detach(int *ready) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return 1;
    const pid_t pid = fork();
    if (pid < 0)
        return 1;
    if (pid > 0) {
        close(p[1]);
        char ok = 0;
        const ssize_t n = read(p[0], &ok, 1);
        std::_Exit(n == 1 && ok == 1 ? 0 : 1);
    }
    close(p[0]);
    setsid();
    if (const int null = open("/dev/null", O_RDWR); null >= 0) {
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    *ready = p[1];
    return 0;
}

// Failures of the first open that another try will not mend.
bool Lasting(uint32_t rc) { return rc != I2C_NOT_RESPONDING && rc != BUS_ERR_TIMEOUT; }

}  // namespace

int main(int argc, char **argv) {
    Args args;
    if (const int rc = Parse(argc, argv, &args))
        return rc < 0 ? 0 : rc;
    const std::string device = DevicePath(args.Port);
    const bool network = IsNetwork(device);
    struct stat dev {};
    if (network) {
        dev.st_mode = 0600;  // the socket stays the daemon's user's own
        dev.st_gid = getegid();
    } else if (device.empty() || stat(device.c_str(), &dev) != 0) {
        std::fprintf(stderr, "buslinkd: no such port: %s\n", args.Port.c_str());
        return 1;
    }
    std::string error;
    const bool defaultPath = args.Socket.empty();
    const std::string path = defaultPath ? DefaultSocketPath(args.Port, args.Name, &error) : args.Socket;
    if (path.empty()) {
        std::fprintf(stderr, "buslinkd: %s\n", error.c_str());
        return 1;
    }
    // Told before the port is opened: a daemon there holds the port as well.
    if (const std::string e = PlaceProblem(path); !e.empty()) {
        std::fprintf(stderr, "buslinkd: %s\n", e.c_str());
        return 1;
    }
    int ready = -1;
    if (!args.Foreground && Detach(&ready) != 0)
        return 1;

    // Before any thread starts, so that only the server's signalfd takes them.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    signal(SIGPIPE, SIG_IGN);
    const int signals = signalfd(-1, &stops, SFD_CLOEXEC);
    const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

    Link link({args.Port, args.Options}, [wake] {
        const uint64_t one = 1;
        (void)!write(wake, &one, sizeof one);
    });
    const uint32_t opened = link.OpenFirst();
    if (opened != BUS_OK) {
        char detail[512];
        BusOpenDetail(detail, sizeof detail);
        std::fprintf(stderr, "buslinkd: %s\n", detail);
        if (Lasting(opened))
            return 1;
        std::fprintf(stderr, "buslinkd: serving anyway; the adapter is opened again as it answers\n");
    } else {
        std::fprintf(stderr, "buslinkd: %s open, firmware %u.%02u\n", device.c_str(), link.Firmware() / 100,
                     link.Firmware() % 100);
    }
    ListenSocket socket;
    if (const std::string e = Listen(path, defaultPath, network ? "" : device, &socket); !e.empty()) {
        std::fprintf(stderr, "buslinkd: %s\n", e.c_str());
        return 1;
    }
    std::fprintf(stderr, "buslinkd: serving %s at %s (mode %03o, group %u)\n", device.c_str(), path.c_str(),
                 static_cast<unsigned>(dev.st_mode & 0666), static_cast<unsigned>(dev.st_gid));
    if (ready >= 0) {
        const char ok = 1;
        (void)!write(ready, &ok, 1);
        close(ready);
    }
    link.Start();
    char real[4096];
    ServerConfig config;
    config.MaxClients = args.MaxClients;
    config.DeviceId = dev.st_rdev;
    config.Device = !network && realpath(device.c_str(), real) != nullptr ? real : device;
    config.WakeFd = wake;
    config.SignalFd = signals;
    Server server(config, link, socket);
    const int rc = server.Run();
    Unlisten(&socket);
    std::fprintf(stderr, "buslinkd: stopped\n");
    return rc;
}
