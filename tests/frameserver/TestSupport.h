#pragma once

#include "tests/support/TestSupport.h"

namespace tv::test {

// A fresh folder whose name holds a space, Cyrillic letters, a single quote and a percent sign:
// every path the frame server and its tools are handed passes through such a name.
class OddTempDir : public TempDir {
  public:
    OddTempDir() : TempDir("tv fs Тест 'q' 100%") {}
};

}  // namespace tv::test
