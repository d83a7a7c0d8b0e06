// Runs the plain C program linked against the library under the substitute goggles.
#include <sys/wait.h>

#include "svk_sim_support.h"

namespace {

TEST(CAbi, PlainCProgramDrawsThroughTheLibrary) {
    svk_sim::Goggles g;
    g.set("mode=hdmi");
    std::string out = g.dir() + "/out";
    std::string cmd = std::string(SVK_C_APP) + " >" + out + " 2>/dev/null";
    int st = system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_EQ(svk_sim::slurp(out), "mode=2 writes=6 fails=0 modes=normal,hdmi\n");
    const uint8_t want[] = {0x80 + 18, 0x80 + 5, 0x80 + 5, 0x80, 0x80 + 30, 0x80 + 26};  // C11 OK
    for (int i = 0; i < 6; i++) EXPECT_EQ(g.screen(1, 2 + i), want[i]) << i;
}

// What the library needs from outside must come from the C library alone: nothing of the C++
// runtime (mangled names, exception or RTTI support), so any C toolchain can link it.
TEST(CAbi, LibraryNeedsNoCxxRuntime) {
    std::string out = "/tmp/svk_c_abi_nm_" + std::to_string(getpid());
    ASSERT_EQ(system(("env -u LD_PRELOAD nm -u " SVK_OSD_LIB " >" + out).c_str()), 0);
    std::string syms = svk_sim::slurp(out);
    unlink(out.c_str());
    EXPECT_NE(syms.find(" ioctl"), std::string::npos) << syms;
    for (const char *bad : {" _Z", "__cxa", "__gxx", "_Unwind"})
        EXPECT_EQ(syms.find(bad), std::string::npos) << bad << " in\n" << syms;
}

}  // namespace

SVK_SIM_TEST_MAIN()
