/*
 * Reruns the current gtest test as the ordinary user kTestUser when the process has root's
 * effective user id. A copy of the running test binary is placed in a fresh folder owned by that
 * user. It is run through setpriv with a filter that selects only the current test, and both its
 * exit code and its pass line are checked. Every path taken as root returns true, so the caller
 * never makes its own check as root.
 */
#include "AsTestUser.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/Process.h"

namespace fs = std::filesystem;

namespace tv::test {

bool RerunAsTestUser() {
    if (::geteuid() != 0)
        return false;
    const passwd* user = ::getpwnam(kTestUser);
    if (!user) {
        ADD_FAILURE() << "there is no user " << kTestUser
                      << " to run this check as; scripts/setup.sh makes it";
        return true;
    }
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // A gtest filter of Suite.Name, e.g.
    // "ToolPathsTest.ReadOnlyExecutableFolderMovesSettingsAndWorkToXdgFolders", selects this one
    // test in the copy.
    const std::string filter = std::string(info->test_suite_name()) + "." + info->name();

    char dirName[] = "/tmp/tv_as_user_XXXXXX";
    if (!::mkdtemp(dirName)) {
        ADD_FAILURE() << "cannot make a temporary folder";
        return true;
    }
    const std::string dir = dirName;
    const std::string program = dir + "/tests";
    std::error_code ec;
    // /proc/self/exe is the running binary; the copy goes to the new folder, which is then given
    // mode 0755 and handed to the test user.
    fs::copy_file(fs::read_symlink("/proc/self/exe"), program, ec);
    if (ec || ::chmod(dir.c_str(), 0755) != 0 || ::chmod(program.c_str(), 0755) != 0 ||
        ::chown(dir.c_str(), user->pw_uid, user->pw_gid) != 0 ||
        ::chown(program.c_str(), user->pw_uid, user->pw_gid) != 0) {
        ADD_FAILURE() << "cannot place a copy of the test program in " << dir << ": "
                      << ec.message();
        fs::remove_all(dir, ec);
        return true;
    }
    ProcessOptions options;
    options.captureOutput = true;
    options.niceness = 0;
    std::string output, error;
    // setpriv sets both real and effective user and group ids and clears the supplementary groups
    // before it runs the copy. This way the rerun keeps none of root's rights.
    const int code = RunProcess({"/usr/bin/setpriv", "--reuid=" + std::to_string(user->pw_uid),
                                 "--regid=" + std::to_string(user->pw_gid), "--clear-groups", "--",
                                 program, "--gtest_filter=" + filter},
                                options, &output, &error);
    EXPECT_EQ(code, 0) << "as " << kTestUser << ": " << error << "\n" << output;
    // A filter that matched nothing would also exit 0, so the line reporting exactly one passed
    // test is required as well.
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos)
        << "as " << kTestUser << ": " << output;
    fs::remove_all(dir, ec);
    return true;
}

}  // namespace tv::test
