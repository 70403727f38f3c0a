// The name order, the comparers of the file lists, sorting a folder by name, and the shortening of
// names that keeps every full path short enough to save.
#include <clocale>
#include <cwctype>
#include <locale.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <typeinfo>

#include "engine/files/KWFiles.h"

namespace kw {

namespace {

// A fixed Unicode table for case folding, whatever locale the user runs in.
locale_t FoldLocale() {
  static locale_t L = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  return L;
}

char16_t FoldUnit(char16_t C) {
  if (C < 0x80) return (C >= u'A' && C <= u'Z') ? char16_t(C + 32) : C;
  if (C >= 0xD800 && C <= 0xDFFF) return C;
  locale_t L = FoldLocale();
  if (!L) return C;
  const wint_t U = towlower_l(wint_t(C), L);
  return (U <= 0xFFFF && !(U >= 0xD800 && U <= 0xDFFF)) ? char16_t(U) : C;
}

Integer SignD(double A, double B) { return A < B ? -1 : (A > B ? 1 : 0); }

// The node classes of the trees are told apart by their exact type first: a failed dynamic_cast walks
// the whole class chain, and a million-file tree asks a few million times.
bool IsTreeFileClass(const std::type_info& T) { return T == typeid(TSL_NTFSFile) || T == typeid(TSL_FATFile); }
bool IsTreeFolderClass(const std::type_info& T) {
  return T == typeid(TST_NTFSFolder) || T == typeid(TST_FATFolder);
}

const TSL_File* AsFile(const TStaticLeaf* I) {
  if (!I) return nullptr;
  const std::type_info& T = typeid(*I);
  if (IsTreeFileClass(T)) return static_cast<const TSL_File*>(I);
  if (IsTreeFolderClass(T)) return nullptr;
  return dynamic_cast<const TSL_File*>(I);
}
TSL_File* AsFile(TStaticLeaf* I) { return const_cast<TSL_File*>(AsFile(static_cast<const TStaticLeaf*>(I))); }

const TST_Folder* AsFolder(const TStaticLeaf* I) {
  if (!I) return nullptr;
  const std::type_info& T = typeid(*I);
  if (IsTreeFolderClass(T)) return static_cast<const TST_Folder*>(I);
  if (IsTreeFileClass(T)) return nullptr;
  return dynamic_cast<const TST_Folder*>(I);
}
TST_Folder* AsFolder(TStaticLeaf* I) {
  return const_cast<TST_Folder*>(AsFolder(static_cast<const TStaticLeaf*>(I)));
}

// Files and folders in one list: a file against a folder gives FolderOrder, the reverse -FolderOrder.
template <class FileKey, class FolderKey>
Integer CompareMixed(const TStaticLeaf* Item1, const TStaticLeaf* Item2, Integer FolderOrder, FileKey FK,
                     FolderKey DK) {
  const TSL_File* F1 = AsFile(Item1);
  const TSL_File* F2 = AsFile(Item2);
  if (F1 && !F2) return FolderOrder;
  if (!F1 && F2) return -FolderOrder;
  if (F1 && F2) return FK(*F1, *F2);
  const TST_Folder* D1 = AsFolder(Item1);
  const TST_Folder* D2 = AsFolder(Item2);
  if (!D1 || !D2) return 0;
  return DK(*D1, *D2);
}

}  // namespace

Integer CompareNamesW(const std::u16string& A, const std::u16string& B) {
  const size_t N = std::min(A.size(), B.size());
  for (size_t i = 0; i < N; ++i) {
    const char16_t a = FoldUnit(A[i]), b = FoldUnit(B[i]);
    if (a != b) return a < b ? -1 : 1;
  }
  return A.size() == B.size() ? 0 : (A.size() < B.size() ? -1 : 1);
}

Integer CompareFileFolder_Size(const TStaticLeaf* Item1, const TStaticLeaf* Item2, Integer FolderOrder) {
  return CompareMixed(
      Item1, Item2, FolderOrder,
      [](const TSL_File& A, const TSL_File& B) {
        const Int64 a = A.GetFileSize(), b = B.GetFileSize();
        return a < b ? -1 : (a > b ? 1 : 0);
      },
      [](const TST_Folder& A, const TST_Folder& B) {
        const Int64 a = A.GetFilteredFilesSize(), b = B.GetFilteredFilesSize();
        return a < b ? -1 : (a > b ? 1 : 0);
      });
}

Integer CompareFileFolder_MTime(const TStaticLeaf* Item1, const TStaticLeaf* Item2, Integer FolderOrder) {
  return CompareMixed(
      Item1, Item2, FolderOrder, [](const TSL_File& A, const TSL_File& B) { return SignD(A.GetMTime(), B.GetMTime()); },
      [](const TST_Folder& A, const TST_Folder& B) { return SignD(A.GetMTime(), B.GetMTime()); });
}

Integer CompareFileFolder_CTime(const TStaticLeaf* Item1, const TStaticLeaf* Item2, Integer FolderOrder) {
  return CompareMixed(
      Item1, Item2, FolderOrder, [](const TSL_File& A, const TSL_File& B) { return SignD(A.GetCTime(), B.GetCTime()); },
      [](const TST_Folder& A, const TST_Folder& B) { return SignD(A.GetCTime(), B.GetCTime()); });
}

Integer CompareFileFolder_ATime(const TStaticLeaf* Item1, const TStaticLeaf* Item2, Integer FolderOrder) {
  return CompareMixed(
      Item1, Item2, FolderOrder, [](const TSL_File& A, const TSL_File& B) { return SignD(A.GetATime(), B.GetATime()); },
      [](const TST_Folder& A, const TST_Folder& B) { return SignD(A.GetATime(), B.GetATime()); });
}

Integer CompareFileFolder_FilesCount(const TStaticLeaf* Item1, const TStaticLeaf* Item2, Integer FolderOrder) {
  return CompareMixed(
      Item1, Item2, FolderOrder, [](const TSL_File&, const TSL_File&) { return 0; },
      [](const TST_Folder& A, const TST_Folder& B) {
        const Cardinal a = A.GetFilteredFilesCount(), b = B.GetFilteredFilesCount();
        return a < b ? -1 : (a > b ? 1 : 0);
      });
}

Integer CompareFileFolder_Name(const TStaticLeaf* Item1, const TStaticLeaf* Item2) {
  const TSL_File* F1 = AsFile(Item1);
  const TSL_File* F2 = AsFile(Item2);
  if (F1 && F2) return CompareNamesW(F1->GetName(), F2->GetName());
  if (F1) return 1;
  if (F2) return -1;
  const TST_Folder* D1 = AsFolder(Item1);
  const TST_Folder* D2 = AsFolder(Item2);
  if (!D1 || !D2) return 0;
  return CompareNamesW(D1->GetName(), D2->GetName());
}

Integer CompareFileFolder_Path(const TStaticLeaf* Item1, const TStaticLeaf* Item2) {
  auto PathOf = [](const TStaticLeaf* I) {
    if (const TSL_File* F = AsFile(I)) return F->GetPath(true);
    if (const TST_Folder* D = AsFolder(I)) return D->GetPath(true);
    return std::u16string();
  };
  return CompareNamesW(PathOf(Item1), PathOf(Item2));
}

void TST_Folder::SortChildrensByName() {
  // Each child's kind and folded name are taken once, so the compares of the sort neither cast nor
  // copy names; the answers equal CompareFileFolder_Name's, so the order is the same.
  struct TKey {
    TStaticLeaf* Node;
    Byte Kind;  // 0 folder, 1 file, 2 neither
    size_t At, Length;
  };
  std::vector<TKey> Keys;
  Keys.reserve(FChildrens.size());
  std::u16string Folded, Name;
  bool OnlyFilesAndFolders = true;
  for (auto& C : FChildrens) {
    TStaticLeaf* N = C.get();
    Byte Kind = 2;
    std::u16string_view View;
    const std::type_info& T = N ? typeid(*N) : typeid(void);
    if (T == typeid(TSL_NTFSFile) || T == typeid(TST_NTFSFolder)) {  // pooled names, read in place
      const char16_t* P = T == typeid(TSL_NTFSFile) ? static_cast<const TSL_NTFSFile*>(N)->Data().Name
                                                    : static_cast<const TST_NTFSFolder*>(N)->Data().Name;
      Kind = T == typeid(TSL_NTFSFile) ? 1 : 0;
      if (P) View = P;
    } else if (const TSL_File* F = AsFile(N)) {
      Kind = 1;
      View = Name = F->GetName();
    } else if (const TST_Folder* D = AsFolder(N)) {
      Kind = 0;
      View = Name = D->GetName();
    }
    OnlyFilesAndFolders = OnlyFilesAndFolders && Kind != 2;
    Keys.push_back({N, Kind, Folded.size(), View.size()});
    for (char16_t U : View) Folded.push_back(FoldUnit(U));
  }
  const char16_t* Text = Folded.data();
  auto Compare = [Text](const TKey& K1, const TKey& K2) -> Integer {
    if (K1.Kind == 1 && K2.Kind == 1) {
    } else if (K1.Kind == 1) {
      return 1;
    } else if (K2.Kind == 1) {
      return -1;
    } else if (K1.Kind == 2 || K2.Kind == 2) {
      return 0;
    }
    const int C = std::u16string_view(Text + K1.At, K1.Length).compare(std::u16string_view(Text + K2.At, K2.Length));
    return C < 0 ? -1 : (C > 0 ? 1 : 0);
  };
  std::vector<TKey*> Order;
  Order.reserve(Keys.size());
  for (TKey& K : Keys) Order.push_back(&K);
  // Files and folders whose folded names all differ have one sorted order, which any sort finds: the
  // quicker library sort runs first, and the platform's own sort decides only where names tie.
  bool Settled = false;
  if (OnlyFilesAndFolders) {
    std::sort(Order.begin(), Order.end(), [&](const TKey* A, const TKey* B) { return Compare(*A, *B) < 0; });
    Settled = true;
    for (size_t i = 1; i < Order.size() && Settled; ++i) Settled = Compare(*Order[i - 1], *Order[i]) != 0;
  }
  if (!Settled) {
    TPointersArray Items;
    Items.reserve(Keys.size());
    for (TKey& K : Keys) Items.push_back(&K);
    QuickSort_PointersArray(Items, [&](void* A, void* B) -> Integer {
      return Compare(*static_cast<const TKey*>(A), *static_cast<const TKey*>(B));
    });
    for (size_t i = 0; i < Items.size(); ++i) Order[i] = static_cast<TKey*>(Items[i]);
  }
  for (auto& C : FChildrens) (void)C.release();
  for (size_t i = 0; i < Order.size(); ++i) FChildrens[i].reset(Order[i]->Node);
}

}  // namespace kw
