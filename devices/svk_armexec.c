// Substitute goggles CPU: preloaded into the manager on a development machine, it runs the
// 32-bit ARM programs the manager executes (apps installed from packages) under qemu-arm, the
// way binfmt_misc would where it is set up. Everything else is executed unchanged.
//
// SVK_QEMU_ARM names the emulator (default /usr/bin/qemu-arm).
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef int (*execve_fn)(const char *, char *const[], char *const[]);

static int is_arm_elf32(const char *path) {
    unsigned char h[20];
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    ssize_t n = read(fd, h, sizeof h);
    close(fd);
    return n == (ssize_t)sizeof h && memcmp(h, "\x7f" "ELF", 4) == 0 && h[4] == 1 && h[5] == 1 &&
           h[18] == 40 && h[19] == 0;
}

int execve(const char *path, char *const argv[], char *const envp[]) {
    execve_fn real = (execve_fn)dlsym(RTLD_NEXT, "execve");
    if (!real) return -1;
    if (!is_arm_elf32(path)) return real(path, argv, envp);
    const char *qemu = getenv("SVK_QEMU_ARM");
    if (!qemu || !qemu[0]) qemu = "/usr/bin/qemu-arm";
    int argc = 0;
    while (argv[argc]) argc++;
    // qemu-arm PROGRAM ARGS...: the program's own argv[0] becomes its path, as under binfmt_misc.
    char *nargv[argc + 3];
    nargv[0] = (char *)qemu;
    nargv[1] = (char *)path;
    for (int i = 1; i < argc; i++) nargv[i + 1] = argv[i];
    nargv[argc < 1 ? 2 : argc + 1] = NULL;
    return real(qemu, nargv, envp);
}
