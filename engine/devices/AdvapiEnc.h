// The operating system's raw encrypted-file import. Linux has no such interface: the feature reports itself
// absent and the saver writes encrypted files as plain files.
#pragma once

namespace kw {

bool IsEncryptedFileRawApiLoaded();

}  // namespace kw
