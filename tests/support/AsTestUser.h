#pragma once

namespace tv::test {

// The ordinary user that scripts/setup.sh makes for the checks root cannot make: root writes
// through file modes, so a read-only file or folder stops only an ordinary user.
constexpr const char* kTestUser = "tessavel-test";

// For a test whose check needs an ordinary user. Run as root, it runs the current test again,
// as kTestUser, in a copy of this test program placed in a fresh folder of that user's (the
// build folder need not be readable to it), records a failure unless that run passed, and
// returns true: the caller then returns. Run as an ordinary user, it returns false and the
// caller makes its check itself.
bool RerunAsTestUser();

}  // namespace tv::test
