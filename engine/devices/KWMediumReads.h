// Reads of a disk's node or an image file that get every readable byte and ask the disk for a bad sector once.
#pragma once

#include <string>
#include <vector>

#include "engine/devices/KWUnreadableSectors.h"
#include "platform/KWDeviceIO.h"

namespace kw {

struct TMediumReadResult {
  // Every byte is the medium's, or zeros of a run the user already let go.
  bool Ok = false;
  // Bytes of answered runs given as zeros.
  UInt64 ZeroedBytes = 0;
  // Runs of the read that failed and that no one answered for yet, given as zeros; the first one's reason.
  std::vector<TUnreadableRun> Unanswered;
  std::string UnreadableText;
  // A failure that is no unreadable sector (the data's end, a device gone, a cancel): its place and reason; the
  // buffer's bytes from there on are not the medium's.
  bool Failed = false;
  UInt64 FailedAt = 0;
  std::string FailedText;
};

// Reads Count bytes at Offset of Dev into Buffer, in pieces of at most BlockSize. An intact medium is read through
// the page cache as it comes. Once a read of the medium failed, it is read around the cache (the cache's large
// pages would make readable blocks beside a bad one fail too), a failed piece block by block up to a block that
// fails. Its area is then explored rather than read to its end: ahead with a growing step, back from the first
// block that reads to the area's edge, and a few probes inside; an area bad throughout costs a bounded number
// of failing reads however large, and its blocks never read are remembered as untried. Where the probes find
// readable blocks, every block between the bad ones is read. Every block that fails is remembered
// (TUnreadableSectors) and never read again: later reads give the area as zeros, also past this read. Cancel,
// read between the blocks, stops a long narrowing.
[[nodiscard]] TMediumReadResult ReadMedium(const TReadOnlyDevice& Dev, void* Buffer, size_t Count, UInt64 Offset,
                                           size_t BlockSize, const bool* Cancel);

// Tells Dev that a ReadMedium of Count bytes at Offset follows soon, so that the page cache reads them meanwhile,
// as the kernel's read-ahead (which ReadMedium goes without) would for a reader alone; nothing once the medium is
// failing, or without careful reads.
void ExpectMedium(const TReadOnlyDevice& Dev, UInt64 Offset, size_t Count);

// What the medium reads of one device-tree read on this thread left behind: the unanswered runs whose question
// the tree's read asks, and the zeros given for answered ones (the read's filled sectors).
struct TMediumReadNotes {
  const bool* Cancel = nullptr;
  UInt64 ZeroedBytes = 0;
  TMediumKey Medium;
  std::vector<TUnreadableRun> Unanswered;
  std::string UnreadableText;
  // Set by TZerosRefusedScope.
  bool RefuseZeros = false;
};

// Sets this thread's notes for the outermost device-tree read; a nested read shares them.
class TMediumReadScope {
public:
  explicit TMediumReadScope(const bool* Cancel);
  ~TMediumReadScope();
  TMediumReadScope(const TMediumReadScope&) = delete;
  TMediumReadScope& operator=(const TMediumReadScope&) = delete;
  TMediumReadNotes& Notes() const { return *FNotes; }

private:
  TMediumReadNotes FOwn;
  TMediumReadNotes* FNotes;
  bool FOuter;
};

// Within its scope, a tree read that could give part of its sectors only as zeros fails instead, without a
// question: a reader with another way to those bytes (a mirror, parity) goes on with it, one that changes what it
// reads (a disk copy's mask) never turns zeros into other bytes, and the caller's fallback fills the zeros.
class TZerosRefusedScope {
public:
  TZerosRefusedScope();
  ~TZerosRefusedScope();
  TZerosRefusedScope(const TZerosRefusedScope&) = delete;
  TZerosRefusedScope& operator=(const TZerosRefusedScope&) = delete;

private:
  TMediumReadNotes* FNotes;
  bool FPrevious = false;
};

// The notes of the read in flight on this thread, or null.
TMediumReadNotes* CurrentMediumReadNotes();
// Records what a medium read of Dev left behind into this thread's notes, when there are any.
void NoteMediumRead(const TReadOnlyDevice& Dev, const TMediumReadResult& Result);

// The question's text for an unreadable area of sectors [First, End), Untried of them never read: the
// system's Reason, then the area and how much of it was not read.
std::string UnreadableAreaText(const std::string& Reason, UInt64 First, UInt64 End, UInt64 Untried);

// Wall time the reads of this process spent exploring bad areas and reading them again block by block: an
// estimate of the time left from the rate of a job's progress leaves it out, as it tells nothing of the rest.
UInt64 BadAreaMilliseconds();

// Whether the reads of failing media take the way above; off, every read goes through the page cache and
// nothing is remembered, as before (the scan bench compares the two).
void SetCarefulMediumReads(bool On);
bool CarefulMediumReads();

}  // namespace kw
