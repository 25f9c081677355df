// buslink run on Linux: /dev names, the loader's rules, execvp.
#include <elf.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform.h"
#include "run.h"

namespace tools::run {

const bool AVAILABLE = true;

namespace {

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Where execvp finds program: itself when it names a path, else the first
// executable of that name on PATH; "" when none.
std::string findProgram(const std::string &program) {
    if (program.find('/') != std::string::npos)
        return program;
    const char *path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    for (size_t start = 0; start <= dirs.size();) {
        const size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string dir = end == start ? "." : dirs.substr(start, end - start);
        const std::string candidate = dir + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return {};
}

// True for an ELF program without an interpreter (the dynamic loader):
// nothing loads a library into it. Only 64-bit programs of this machine's
// byte order are read; others are taken as preloadable.
bool staticallyLinked(const std::string &file) {
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    Elf64_Ehdr header;
    bool noInterpreter = false;
    if (pread(fd, &header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) &&
        std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 && header.e_ident[EI_CLASS] == ELFCLASS64 &&
        header.e_phentsize == sizeof(Elf64_Phdr) && header.e_phnum > 0) {
        noInterpreter = true;
        for (unsigned i = 0; i < header.e_phnum && noInterpreter; ++i) {
            Elf64_Phdr ph;
            if (pread(fd, &ph, sizeof ph, static_cast<off_t>(header.e_phoff + i * sizeof ph)) !=
                static_cast<ssize_t>(sizeof ph))
                noInterpreter = false;
            else if (ph.p_type == PT_INTERP)
                noInterpreter = false;
        }
    }
    close(fd);
    return noInterpreter;
}

}  // namespace

bool realBus(unsigned n) { return exists("/dev/i2c-" + std::to_string(n)) || exists("/dev/i2c/" + std::to_string(n)); }

std::string preloadLibrary(std::string &looked) {
    std::vector<std::string> places;
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        std::string dir(self, static_cast<size_t>(n));
        dir.resize(dir.rfind('/') + 1);
        places.push_back(dir + BUSLINK_I2CDEV_FROM_PROGRAM);
    }
    places.push_back(BUSLINK_I2CDEV_BUILT);
    looked.clear();
    for (const std::string &place : places) {
        if (exists(place))
            return place;
        looked += (looked.empty() ? "" : ", ") + place;
    }
    return {};
}

std::string notPreloadable(const std::string &program) {
    const std::string file = findProgram(program);
    struct stat st;
    if (file.empty() || stat(file.c_str(), &st) != 0)
        return {};
    // The loader ignores LD_PRELOAD where a program gains rights it is started without.
    if ((st.st_mode & S_ISUID) != 0 && st.st_uid != geteuid())
        return "is set-user-ID";
    if ((st.st_mode & S_ISGID) != 0 && st.st_gid != getegid())
        return "is set-group-ID";
    if (staticallyLinked(file))
        return "is statically linked";
    return {};
}

int execProgram(const std::vector<std::string> &args, const std::vector<std::pair<std::string, std::string>> &env,
                std::string &error) {
    for (const auto &[name, value] : env)
        setenv(name.c_str(), value.c_str(), 1);
    // The program gets the signals as a shell would give them: this
    // program's handlers end with the exec, but an ignored SIGXFSZ and a
    // blocked signal would be inherited.
    signal(SIGXFSZ, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    const int e = errno;
    error = "cannot run '" + args[0] + "': " + platform::errorText(e);
    return e == ENOENT ? 127 : 126;
}

}  // namespace tools::run
