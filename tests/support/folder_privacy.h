#pragma once
// How tests have a standalone broker read and repair its folder's privacy:
// the system's own way where it works, recorded answers where the system's
// tools cannot run.

#include "platform/private_folder.h"

namespace testing_support {

platform::private_folder::Privacy test_folder_privacy();

}  // namespace testing_support
