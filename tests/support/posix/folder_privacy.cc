#include "support/folder_privacy.h"

namespace testing_support {

// File modes and access lists are read and changed for real.
platform::private_folder::Privacy test_folder_privacy() { return platform::private_folder::system_privacy(); }

}  // namespace testing_support
