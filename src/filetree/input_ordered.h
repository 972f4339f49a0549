// The tree that the file mode's sessions share, whose look-ups keep the order of the sessions'
// input (base/input_order.h): a Stat or a List first waits for the sessions that took input before
// the asking one, so that it sees what their input changed.
#pragma once

#include <memory>

#include "filetree/filetree.h"

namespace mfs {

std::shared_ptr<FileTree> NewInputOrderedTree(std::shared_ptr<FileTree> inner);

}  // namespace mfs
