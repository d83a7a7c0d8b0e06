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

TEST(CAbi, ProgramNeedsNoCxxRuntime) {
  std::string out = "/tmp/svk_c_abi_ldd_" + std::to_string(getpid());
  ASSERT_EQ(system(("ldd " SVK_C_APP " >" + out).c_str()), 0);
  std::string libs = svk_sim::slurp(out);
  unlink(out.c_str());
  EXPECT_EQ(libs.find("libstdc++"), std::string::npos) << libs;
}

}  // namespace

SVK_SIM_TEST_MAIN()
