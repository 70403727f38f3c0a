// The FAT folder list: sectors that begin a subfolder, with the first cluster of its "." entry.
#include "engine/scan/KWScanResult.h"

namespace kw {

// Keeps one pair of sector and first cluster for each FAT folder start, and packs the pairs for
// storage as differences from the pair before. AddRecord takes the cluster from the first
// directory entry of the sector, SaveToStream and LoadFromStream are exact inverses of each other,
// and WriteItem prints one pair.
const TStaticClass TSL_FATFoldersArray::Class = {"TSL_FATFoldersArray", CLSCD_FATFoldersArray, 0,
                                                 "FAT Folders array", &TSL_Array::Class,
                                                 &CreateStaticObject<TSL_FATFoldersArray>};
const TStaticClass TSR_FATFolders::Class = {"TSR_FATFolders", CLSCD_FATFolders, 0, "FAT Folders", &TSR_Nodes::Class,
                                            &CreateStaticObject<TSR_FATFolders>};

namespace {

void PutLe32(Byte* P, Cardinal V) {
  for (size_t b = 0; b < 4; ++b) P[b] = static_cast<Byte>(V >> (8 * b));
}

Cardinal GetLe32(const Byte* P) {
  return static_cast<Cardinal>(P[0]) | static_cast<Cardinal>(P[1]) << 8 | static_cast<Cardinal>(P[2]) << 16 |
         static_cast<Cardinal>(P[3]) << 24;
}

}  // namespace

const TSL_ArrayClass TSL_FATFoldersArray::ArrayClass = {&TSL_FATFoldersArray::Class, sizeof(TFATFolder),
                                                        &TSL_FATFoldersArray::ExchangeRecords};

void TSL_FATFoldersArray::AddRecord(TSector ASector, Cardinal, const void* Data) {
  CheckRoomForOneMore();
  const auto* d = static_cast<const Byte*>(Data);
  // A directory entry splits its first cluster into a high word at 0x14 and a low word at 0x1A:
  // 0x0001 and 0x2345 join to 0x00012345.
  const Cardinal high = static_cast<Cardinal>(d[0x14] | d[0x15] << 8);
  const Cardinal low = static_cast<Cardinal>(d[0x1A] | d[0x1B] << 8);
  FItems.push_back({SectorLowWord(ASector), high << 16 | low});
}

void TSL_FATFoldersArray::SaveToStream(TStream& Stream) const {
  TSL_Array::SaveToStream(Stream);
  if (FItems.size() > static_cast<size_t>(MAX_ITEMS_COUNT_IN_LEAF)) throw Exception("Too many items in a list leaf");
  StreamWriteWord(Stream, static_cast<Word>(FItems.size()));
  if (FItems.empty()) return;
  std::vector<Byte> bytes(FItems.size() * sizeof(TFATFolder));
  // The pairs (100, 5), (101, 6), (110, 3) are stored as (100, 5), (0, 0), (8, 0xFFFFFFFC), since
  // 3 - 6 - 1 wraps. The fixed step of 8 bytes relies on TFATFolder being two 32-bit fields.
  for (size_t i = 0; i < FItems.size(); ++i) {
    const TFATFolder& f = FItems[i];
    // Gaps modulo 2^32: a cluster below the one before wraps and still reads back exactly.
    const Cardinal s = i == 0 ? f.Sector : f.Sector - FItems[i - 1].Sector - 1;
    const Cardinal c = i == 0 ? f.Cluster : f.Cluster - FItems[i - 1].Cluster - 1;
    PutLe32(&bytes[i * 8], s);
    PutLe32(&bytes[i * 8 + 4], c);
  }
  Stream.WriteBuffer(bytes.data(), static_cast<Integer>(bytes.size()));
}

void TSL_FATFoldersArray::LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) {
  TSL_Array::LoadFromStream(Stream, OnGetVersion);
  const Word n = StreamReadWord(Stream);
  const std::vector<Byte> bytes = StreamReadBytes(Stream, Int64{n} * Int64{sizeof(TFATFolder)});
  std::vector<TFATFolder> items(n);
  for (size_t i = 0; i < n; ++i) {
    const Cardinal s = GetLe32(&bytes[i * 8]);
    const Cardinal c = GetLe32(&bytes[i * 8 + 4]);
    // Each pair is rebuilt from the one restored just before it, so the loop must run upwards. The
    // wrapped cluster comes back as 6 + 0xFFFFFFFC + 1 = 3.
    items[i] = i == 0 ? TFATFolder{s, c} : TFATFolder{items[i - 1].Sector + s + 1, items[i - 1].Cluster + c + 1};
  }
  FItems = std::move(items);
}

// The printed sector comes from the find item, as the stored one has only its low 32 bits.
void TSR_FATFolders::WriteItem(TStaticReport& Report, const TScanResultFindItem& Item) const {
  const auto& f = *static_cast<const TFATFolder*>(Item.ItemsArray->GetItems(Item.ItemIndex));
  Report.WriteLn("<FATFolder>");
  Report.WriteLn("<sector>" + std::to_string(ScanResultFindItemSector(Item)) + "</sector>");
  Report.WriteLn("<cluster>" + std::to_string(f.Cluster) + "</cluster>");
  Report.WriteLn("</FATFolder>");
}

}  // namespace kw
