// The checker contract's defaults and the registry of checker instances.
#include "engine/carving/KWRawRecovery.h"

#include <algorithm>
#include <cctype>

#include "engine/carving/KWRawRecoveryCheckers.h"

namespace kw {

// ---------------------------------------------------------------------------------------------------
// Checker classes
// ---------------------------------------------------------------------------------------------------

const TRawFileCheckerClass TRawFileChecker::Class{"TRawFileChecker", nullptr};
const TRawFileCheckerClass TRFCNotForRecovery::Class{"TRFCNotForRecovery", &TRawFileChecker::Class};

// Classes are told apart by the address of their Class object, not by name. The walk starts at
// this one, so a class counts as inheriting from itself.
bool TRawFileCheckerClass::InheritsFrom(const TRawFileCheckerClass& Ancestor) const {
  for (const TRawFileCheckerClass* C = this; C; C = C->Parent)
    if (C == &Ancestor) return true;
  return false;
}

TRawFileSignature2 TRawFileChecker::GetSignature2(Integer) { return {nullptr, 0}; }
std::string TRawFileChecker::SubTypeDescription(Integer) { return {}; }
std::string TRawFileChecker::SubTypeCommonExt(Integer) { return {}; }
std::string TRawFileChecker::SubTypeCategory(Integer) { return {}; }
Cardinal TRawFileChecker::SubTypeMacOSCreator(Integer) { return 0; }
Cardinal TRawFileChecker::SubTypeMacOSFileType(Integer) { return 0; }
bool TRawFileChecker::SubTypeGetSelectedForRecovery(Integer) { return true; }
// The value is dropped by default and the getter above stays true, so a checker with selectable
// sub types must override both.
void TRawFileChecker::SubTypeSetSelectedForRecovery(Integer, bool) {}

Integer TRawFileChecker::DetermineSubType(TStream64&, std::u16string* NameHolder) {
  // Clearing it keeps a name from an earlier call from passing as the result for this stream.
  if (NameHolder) NameHolder->clear();
  return -1;
}

std::u16string TRawFileChecker::ExtractFileName(TStream64&) { return {}; }
bool TRawFileChecker::Finalize(TRawItem&) { return false; }
Cardinal TRawFileChecker::FollowSectors(Cardinal, const Byte*, Cardinal, size_t, Cardinal, TCheckerOutData&) {
  return 0;
}

// ---------------------------------------------------------------------------------------------------
// Registry
// ---------------------------------------------------------------------------------------------------

int TStrAVLNode::Compare(const TAVLNode& Other) const {
  const int C = Value.compare(static_cast<const TStrAVLNode&>(Other).Value);
  return C < 0 ? -1 : (C > 0 ? 1 : 0);
}

namespace {

// Owned keeps the checkers alive, while Checkers and the nodes of Index only point at them, so the
// three must change together.
struct TRegistry {
  std::vector<std::unique_ptr<TRawFileChecker>> Owned;
  TRawFilesCheckersArray Checkers;
  std::unique_ptr<TAVLTree> Index;  // none until the registry is set up
};

TRegistry& Registry() {
  static TRegistry R;
  return R;
}

void SetUpRegistry() {
  TRegistry& R = Registry();
  if (R.Index) return;
  // The index is set before the built-in checkers register, so that a nested
  // RegisterRawFileChecker call stops at the test above instead of recursing.
  R.Index = std::make_unique<TAVLTree>();
  RegisterBuiltInCheckers();
}

}  // namespace

const TRawFilesCheckersArray& RawFileCheckers() { return Registry().Checkers; }

void RegisterRawFileChecker(std::unique_ptr<TRawFileChecker> Checker) {
  if (!Checker) return;
  SetUpRegistry();
  TRegistry& R = Registry();
  // The texts inserted so far, taken out again when a later one is refused: a refused checker is freed,
  // and the index must not keep pointing at it.
  std::vector<std::string> Inserted;
  const auto Refuse = [&](const char* What) {
    for (const std::string& Text : Inserted) delete R.Index->Remove(TStrAVLNode(Text, nullptr));
    throw ERawFileCheckerError("Cannot register " + std::string(Checker->ClassName()) + ", " + What +
                               " already registered for another class");
  };
  const auto Insert = [&](std::string Text, const char* What) {
    auto Node = std::make_unique<TStrAVLNode>(Text, Checker.get());
    // Insert hands back the given node when it is accepted; otherwise Node still owns it and frees
    // it on the throw. Descriptions and sub type descriptions share one index, so for a checker
    // described as A with sub types B and A, the third text is refused and the first two are taken
    // out again.
    if (R.Index->Insert(Node.get()) != Node.get()) Refuse(What);
    Node.release();
    Inserted.push_back(std::move(Text));
  };
  Insert(Checker->Description(), "description");
  const Integer SubTypes = Checker->SubTypesCount();
  for (Integer I = 0; I < SubTypes; ++I) Insert(Checker->SubTypeDescription(I), "sub type description");
  // The plain pointer must be taken first, as Checker is empty once it has been moved.
  R.Checkers.push_back(Checker.get());
  R.Owned.push_back(std::move(Checker));
}

TRawFileChecker* FindCheckerByDescription(const std::string& Text) {
  const TRegistry& R = Registry();
  // A lookup does not set the registry up; while there is no index it simply finds nothing.
  if (!R.Index) return nullptr;
  const TStrAVLNode Key(Text, nullptr);
  const auto* Found = static_cast<const TStrAVLNode*>(R.Index->Find(Key));
  return Found ? Found->Checker : nullptr;
}

// Only the exact class matches, not a descendant, and the earliest registered instance wins.
TRawFileChecker* FindCheckerByClass(const TRawFileCheckerClass& Class) {
  for (TRawFileChecker* C : Registry().Checkers)
    if (&C->GetCheckerClass() == &Class) return C;
  return nullptr;
}

bool IsExtensionInList(const std::string& Ext, const std::string& List) {
  if (Ext.empty() || List.empty()) return false;
  std::string Wanted = Ext.substr(1);
  for (char& C : Wanted) C = char(std::toupper(static_cast<unsigned char>(C)));
  bool InEntry = false;  // text before the first dot is no entry
  std::string Entry;
  // An entry is compared when the next dot closes it, and only Ext was upper-cased. So .jpg is
  // found in .JPG.PNG. at the second dot, and the list needs upper case and a closing dot after
  // its last entry.
  for (const char C : List) {
    if (C == '.') {
      if (InEntry && Entry == Wanted) return true;
      InEntry = true;
      Entry.clear();
    } else if (InEntry) {
      Entry += C;
    }
  }
  return false;
}

void ClearRawFileCheckers() {
  TRegistry& R = Registry();
  R.Checkers.clear();
  R.Owned.clear();
  // An empty index, unlike none, makes SetUpRegistry return at once, so the built-in checkers do
  // not come back with the next registration.
  R.Index = std::make_unique<TAVLTree>();
}

void RegisterKWRawRecovery() { SetUpRegistry(); }

void UnregisterKWRawRecovery() {
  ClearRawFileCheckers();
  // With no index, the next registration or RegisterKWRawRecovery call registers the built-in
  // checkers anew.
  Registry().Index.reset();
}

}  // namespace kw
