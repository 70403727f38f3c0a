// A file the server keeps its state in across restarts: written whole or not at all (a new file beside it,
// synced, renamed over it), private to the user, and read back only when every check holds: its size within
// the bound of its kind, the magic, the version, the kind, the payload's length against the bytes there and
// its digest. A file that fails a check is set aside under another name, so that the server starts without
// it and the bytes stay for a look; one the system cannot open or read just now stays as it is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/foundation/KWTypes.h"

namespace kw::server {

// What a store file holds.
enum class TStoreKind : uint32_t { Sessions = 1, SaveList = 2 };

// Magic, version, kind, payload length, SHA-256 of the payload.
inline constexpr size_t STORE_HEADER_SIZE = 8 + 4 + 4 + 8 + 32;
static_assert(STORE_HEADER_SIZE == 56, "the stored header's size is part of the format");
inline constexpr uint32_t STORE_VERSION = 1;

// N little-endian bytes at P; N bytes of V appended to B, low byte first: the store's records use both.
uint64_t StoreLE(const Byte* P, int N);
void PutStoreLE(std::vector<Byte>& B, uint64_t V, int N);

// The whole file for Payload.
std::vector<Byte> EncodeStoreFile(TStoreKind Kind, const std::vector<Byte>& Payload);
// The payload of a whole file's bytes, when each check holds; else Why names the check that failed.
[[nodiscard]] bool ParseStoreFile(const Byte* Data, size_t Size, TStoreKind Kind, size_t MaxPayload, std::vector<Byte>& Payload,
                    std::string& Why);

// Writes Bytes as File whole or leaves it as it was (mode 0600), through a new file of its own beside it
// (whatever was at that name is removed, never opened); false with the system's reason in Why.
[[nodiscard]] bool WriteWholeFile(const std::filesystem::path& File, const std::vector<Byte>& Bytes, std::string& Why);
// The same for a store file of Kind that holds Payload.
[[nodiscard]] bool WriteStoreFile(const std::filesystem::path& File, TStoreKind Kind, const std::vector<Byte>& Payload,
                    std::string& Why);

// Damaged: what is at the name fails a check. Failed: the system could not open or read it just now (out of
// descriptors or memory, an I/O error, no access), and the file is as it was.
enum class TStoreRead { Missing, Read, Damaged, Failed };
// The bytes of the regular file at File, of MaxSize bytes at most; never waits on a FIFO or follows a link.
// Damaged names the failed check in Why, Failed the system's reason.
TStoreRead ReadWholeFile(const std::filesystem::path& File, size_t MaxSize, std::vector<Byte>& Bytes,
                         std::string& Why);
// Reads the store file File within the bound of MaxPayload, as ReadWholeFile, and checks it.
TStoreRead ReadStoreFile(const std::filesystem::path& File, TStoreKind Kind, size_t MaxPayload,
                         std::vector<Byte>& Payload, std::string& Why);

// Renames a damaged File to the name beside it that ends in ".damaged" (replacing an earlier one, so that
// damaged files never pile up); the line to log.
std::string SetAsideStoreFile(const std::filesystem::path& File, const std::string& Why);

}  // namespace kw::server
