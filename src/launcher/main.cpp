// The login launcher. The desktop's autostart entry runs it at login; it
// starts the main program of its own installation and ends. When the main
// program is running already, the new copy hands over to it as any second
// launch does, so a login never leaves two copies.
//
// It links nothing but the C++ and C libraries: it runs once per login and
// has no interface of its own.

#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

extern char **environ;

namespace {

// The main program, seen from the launcher's folder in the install layout.
constexpr const char *mainProgramFromLauncherFolder = LUMO_MAIN_PROGRAM_FROM_LAUNCHER;

// The real file of this process, links resolved: a link to the launcher
// elsewhere still starts the main program beside the launcher itself.
std::filesystem::path ownExecutable()
{
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : path;
}

bool isExecutableFile(const std::filesystem::path &path)
{
    struct stat info
    {
    };
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

} // namespace

int main()
{
    const std::filesystem::path self = ownExecutable();
    if (self.empty() || !self.is_absolute())
        return 0;
    // Only this fixed place is tried: a missing main program ends the
    // launcher quietly rather than starting whatever lies elsewhere.
    const std::filesystem::path target = (self.parent_path() / mainProgramFromLauncherFolder).lexically_normal();
    if (!isExecutableFile(target))
        return 0;

    // A session of its own, so the main program outlives the launcher and
    // whatever started it.
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0)
        return 0;
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    std::string program = target.string();
    char *arguments[] = {program.data(), nullptr};
    pid_t pid = 0;
    const int error = posix_spawn(&pid, program.c_str(), nullptr, &attributes, arguments, environ);
    posix_spawnattr_destroy(&attributes);
    if (error != 0)
        std::fprintf(stderr, "lumo-launcher: cannot start %s: %s\n", program.c_str(), std::strerror(error));
    return 0;
}
