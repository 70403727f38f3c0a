// Pooled storage of the files model: the record pools of the four NTFS and FAT node classes, their names in
// the process's names pool, and the unit's start and end.
#include <new>

#include "engine/files/KWFiles.h"

namespace kw {

// The pools are null until RegisterKWFiles creates them and null again after UnregisterKWFiles.
// Between those two calls the class operators below draw node records from them; outside that span
// PoolNew throws for an exact class.
TClassStorage* FATFilesStg = nullptr;
TClassStorage* FATFoldersStg = nullptr;
TClassStorage* NTFSFilesStg = nullptr;
TClassStorage* NTFSFoldersStg = nullptr;
// This one is borrowed: it points at the process's names pool and is not deleted here.
// FileStreamsStorage below is owned by this unit and is deleted in UnregisterKWFiles.
TMTWideStringStorage* FileNamesStorage = nullptr;
TMTWideStringStorage* FileStreamsStorage = nullptr;

// The integer division rounds down to the number of whole instances that fit in
// FILES_STORAGE_HEAP_SIZE; with a heap size of 1000, for example, an instance of 96 bytes would
// give 10.
TClassStorage::TClassStorage(std::size_t InstanceSize)
    : TRecordsStorage(Integer(FILES_STORAGE_HEAP_SIZE / InstanceSize), Integer(InstanceSize)) {}

// Holds the pool's lock for the whole allocation, as FreeClass does for the return, so threads may
// create and delete nodes of one class at the same time. The lock is recursive, so a thread
// already inside it can enter again.
void* TClassStorage::NewClass() {
  std::lock_guard<std::recursive_mutex> L(FLock);
  return Alloc();
}

void TClassStorage::FreeClass(void* Obj) {
  std::lock_guard<std::recursive_mutex> L(FLock);
  Delete(Obj);
}

// Instances of the exact class come from its pool; a larger derived class from the general
// allocator, told apart again by the size the deleting destructor passes back.
void* PoolNew(TClassStorage* Pool, std::size_t Size, std::size_t ClassSize) {
  // The choice is by size, not by type: a derived class that adds no bytes is served by the pool
  // too, and PoolDelete sends it back there by the same comparison.
  if (Size != ClassSize) return ::operator new(Size);
  // An operator new that may throw must not return null, because the constructor would then run on
  // a null pointer.
  if (!Pool) throw std::bad_alloc();
  return Pool->NewClass();
}

// Mirrors PoolNew and must be given the same pool and ClassSize, otherwise a block would go back
// to an allocator that did not issue it. Size is right for a delete through a base pointer only
// when the destructor is virtual.
void PoolDelete(TClassStorage* Pool, void* P, std::size_t Size, std::size_t ClassSize) {
  if (!P) return;
  if (Size != ClassSize) {
    ::operator delete(P);
    return;
  }
  if (Pool) Pool->FreeClass(P);
}

// Pooled names: a name is returned exactly once.
void FreePooledName(char16_t*& Name) {
  if (Name) NamesPool().MTFreeWideString(Name);
  // The parameter is a reference, so the owner's own field is cleared; a later assignment or the
  // destructor then finds null and returns nothing a second time.
  Name = nullptr;
}

// Replaces the name with a pooled copy. Name must not point into the block Target holds, since
// that block goes back to the pool before Name is read. A length of 0 leaves Target null, the one
// form in which an empty name is kept.
void AssignPooledName(char16_t*& Target, const char16_t* Name, std::size_t Length) {
  FreePooledName(Target);
  if (Length) Target = NamesPool().MTNewWideString(Name, Length);
}

// Takes over Block instead of copying it, so Block must come from NamesPool, where it is returned
// later. A block that starts with the terminator is given back at once; that also nulls the local
// Block, so Target ends up null just as after an empty AssignPooledName.
void AdoptPooledName(char16_t*& Target, char16_t* Block) {
  FreePooledName(Target);
  if (Block && !Block[0]) FreePooledName(Block);
  Target = Block;
}


// Both operators of a class have to name the same pool and the same sizeof, and RegisterKWFiles
// must size that pool with the same class.
void* TSL_NTFSFile::operator new(std::size_t Size) { return PoolNew(NTFSFilesStg, Size, sizeof(TSL_NTFSFile)); }
void TSL_NTFSFile::operator delete(void* P, std::size_t Size) {
  PoolDelete(NTFSFilesStg, P, Size, sizeof(TSL_NTFSFile));
}
void* TST_NTFSFolder::operator new(std::size_t Size) {
  return PoolNew(NTFSFoldersStg, Size, sizeof(TST_NTFSFolder));
}
void TST_NTFSFolder::operator delete(void* P, std::size_t Size) {
  PoolDelete(NTFSFoldersStg, P, Size, sizeof(TST_NTFSFolder));
}
void* TSL_FATFile::operator new(std::size_t Size) { return PoolNew(FATFilesStg, Size, sizeof(TSL_FATFile)); }
void TSL_FATFile::operator delete(void* P, std::size_t Size) { PoolDelete(FATFilesStg, P, Size, sizeof(TSL_FATFile)); }
void* TST_FATFolder::operator new(std::size_t Size) { return PoolNew(FATFoldersStg, Size, sizeof(TST_FATFolder)); }
void TST_FATFolder::operator delete(void* P, std::size_t Size) {
  PoolDelete(FATFoldersStg, P, Size, sizeof(TST_FATFolder));
}

// The name goes back here because its pointer lies inside the record: operator delete, which
// returns the record itself, runs after the destructor.
TSL_NTFSFile::~TSL_NTFSFile() { FreePooledName(FData.Name); }
TST_NTFSFolder::~TST_NTFSFolder() { FreePooledName(FData.Name); }
TSL_FATFile::~TSL_FATFile() { FreePooledName(FData.Name); }
TST_FATFolder::~TST_FATFolder() { FreePooledName(FData.Name); }

void TSL_NTFSFile::SetName(const std::u16string& Name) { AssignName(Name.data(), Name.size()); }
void TST_NTFSFolder::SetName(const std::u16string& Name) { AssignName(Name.data(), Name.size()); }

void TSL_NTFSFile::AssignName(const char16_t* Name, std::size_t Length) { AssignPooledName(FData.Name, Name, Length); }
void TST_NTFSFolder::AssignName(const char16_t* Name, std::size_t Length) {
  AssignPooledName(FData.Name, Name, Length);
}
void TSL_FATFile::SetName(const std::u16string& Name) { AssignPooledName(FData.Name, Name.data(), Name.size()); }
void TST_FATFolder::SetName(const std::u16string& Name) { AssignPooledName(FData.Name, Name.data(), Name.size()); }

// ---- Class descriptors -------------------------------------------------------------------------
const TStaticClass TSL_File::Class = {"TSL_File", CLSCD_File, 0, "File", &TStaticLeaf::Class,
                                      &CreateStaticObject<TSL_File>};
const TStaticClass TST_Folder::Class = {"TST_Folder", CLSCD_Folder, 0, "Folder", &TStaticTree::Class,
                                        &CreateStaticObject<TST_Folder>};
const TStaticClass TSL_NTFSFile::Class = {"TSL_NTFSFile", CLSCD_NTFSFile, 0, "NTFS File", &TSL_File::Class,
                                          &CreateStaticObject<TSL_NTFSFile>};
const TStaticClass TST_NTFSFolder::Class = {"TST_NTFSFolder", CLSCD_NTFSFolder, 0, "NTFS Folder", &TST_Folder::Class,
                                            &CreateStaticObject<TST_NTFSFolder>};
const TStaticClass TSL_FATFile::Class = {"TSL_FATFile", CLSCD_FATFile, 0, "FAT File", &TSL_File::Class,
                                         &CreateStaticObject<TSL_FATFile>};
const TStaticClass TST_FATFolder::Class = {"TST_FATFolder", CLSCD_FATFolder, 0, "FAT Folder", &TST_Folder::Class,
                                           &CreateStaticObject<TST_FATFolder>};
const TStaticClass TSR_Volume::Class = {"TSR_Volume", CLSCD_Volume, 0, "Volume", &TStaticRoot::Class,
                                        &CreateStaticObject<TSR_Volume>};
const TStaticClass TSR_NTFSVolume::Class = {"TSR_NTFSVolume", CLSCD_NTFSVolume, 0, "NTFS Volume", &TSR_Volume::Class,
                                            &CreateStaticObject<TSR_NTFSVolume>};
const TStaticClass TSR_FATVolume::Class = {"TSR_FATVolume", CLSCD_FATVolume, 0, "FAT Volume", &TSR_Volume::Class,
                                           &CreateStaticObject<TSR_FATVolume>};
// The RAW volume descends from the NTFS one, in the descriptor as in its report, which wraps the
// NTFS report.
const TStaticClass TSR_RAWVolume::Class = {"TSR_RAWVolume", CLSCD_RAWVolume, 0, "RAW Volume", &TSR_NTFSVolume::Class,
                                           &CreateStaticObject<TSR_RAWVolume>};
// A wide descriptor repeats the name and caption of the narrow one and names it as parent; what
// tells them apart is the id and the creating function. Searching by name therefore cannot
// separate the two layouts.
const TStaticClass TSL_NTFSFile::WideClass = {"TSL_NTFSFile", CLSCD_NTFSFileWide, 0, "NTFS File", &TSL_NTFSFile::Class,
                                              &CreateWideFilesNode<TSL_NTFSFile>};
const TStaticClass TST_NTFSFolder::WideClass = {"TST_NTFSFolder", CLSCD_NTFSFolderWide, 0, "NTFS Folder",
                                                &TST_NTFSFolder::Class, &CreateWideFilesNode<TST_NTFSFolder>};
const TStaticClass TST_FATFolder::WideClass = {"TST_FATFolder", CLSCD_FATFolderWide, 0, "FAT Folder",
                                               &TST_FATFolder::Class, &CreateWideFilesNode<TST_FATFolder>};
const TStaticClass TSR_Volume::WideClass = {"TSR_Volume", CLSCD_VolumeWide, 0, "Volume", &TSR_Volume::Class,
                                            &CreateWideFilesNode<TSR_Volume>};
const TStaticClass TSR_NTFSVolume::WideClass = {"TSR_NTFSVolume", CLSCD_NTFSVolumeWide, 0, "NTFS Volume",
                                                &TSR_NTFSVolume::Class, &CreateWideFilesNode<TSR_NTFSVolume>};
const TStaticClass TSR_FATVolume::WideClass = {"TSR_FATVolume", CLSCD_FATVolumeWide, 0, "FAT Volume",
                                               &TSR_FATVolume::Class, &CreateWideFilesNode<TSR_FATVolume>};
const TStaticClass TSR_RAWVolume::WideClass = {"TSR_RAWVolume", CLSCD_RAWVolumeWide, 0, "RAW Volume",
                                               &TSR_RAWVolume::Class, &CreateWideFilesNode<TSR_RAWVolume>};

namespace {
// Registration and its undoing both run over this list, so a new descriptor has to be added here
// to be known at all. Within the list a parent stands before the classes that name it.
const TStaticClass* const kFilesClasses[] = {&TSL_File::Class,       &TST_Folder::Class,     &TSL_NTFSFile::Class,
                                             &TST_NTFSFolder::Class, &TSL_FATFile::Class,    &TST_FATFolder::Class,
                                             &TSR_Volume::Class,     &TSR_NTFSVolume::Class, &TSR_FATVolume::Class,
                                             &TSR_RAWVolume::Class,  &TSR_Volume::WideClass, &TSR_NTFSVolume::WideClass,
                                             &TSR_FATVolume::WideClass, &TSR_RAWVolume::WideClass,
                                             &TSL_NTFSFile::WideClass, &TST_NTFSFolder::WideClass,
                                             &TST_FATFolder::WideClass};
}  // namespace

// Has to run before the first node is created. The null tests keep the existing pools on a
// repeated call, so records already handed out stay with the pool that issued them.
void RegisterKWFiles() {
  for (const TStaticClass* C : kFilesClasses) RegisterStaticClass(*C);
  if (!FATFilesStg) FATFilesStg = new TClassStorage(sizeof(TSL_FATFile));
  if (!FATFoldersStg) FATFoldersStg = new TClassStorage(sizeof(TST_FATFolder));
  if (!NTFSFilesStg) NTFSFilesStg = new TClassStorage(sizeof(TSL_NTFSFile));
  if (!NTFSFoldersStg) NTFSFoldersStg = new TClassStorage(sizeof(TST_NTFSFolder));
  FileNamesStorage = &NamesPool();
  if (!FileStreamsStorage) FileStreamsStorage = new TMTWideStringStorage(FILES_STORAGE_HEAP_SIZE);
}

// Nodes must be gone before this call, as their records belong to the pools deleted here. The
// descriptors are withdrawn first, because their creating functions draw on these pools.
void UnregisterKWFiles() {
  for (const TStaticClass* C : kFilesClasses) UnregisterStaticClass(*C);
  delete FATFilesStg;
  delete FATFoldersStg;
  delete NTFSFilesStg;
  delete NTFSFoldersStg;
  delete FileStreamsStorage;
  // Cleared pointers make a late PoolNew throw instead of using a deleted pool, and let
  // RegisterKWFiles build new ones.
  FATFilesStg = FATFoldersStg = NTFSFilesStg = NTFSFoldersStg = nullptr;
  FileStreamsStorage = nullptr;
}

}  // namespace kw
