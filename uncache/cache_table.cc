/*
 * Owns the cache records of a run: add creates each record once, filling its cache directory
 * through getCachePath, keeps it alive in owned_ and indexes it by name in a StringTable that find
 * and records read.
 */
#include "uncache/cache_table.h"

#include "support/config.h"
#include "support/fileutil.h"

namespace {

constexpr int kCacheTableBuckets = 17;

}  // namespace

CacheTable::CacheTable() : table_(stringTableNew(kCacheTableBuckets)) {}

CacheTable::~CacheTable() { stringTableFree(table_); }

CacheRecord *CacheTable::find(const char *name) const {
    return static_cast<CacheRecord *>(stringTableGet(table_, name));
}

CacheRecord *CacheTable::add(const std::string &name) {
    CacheRecord *record = find(name.c_str());
    // A name already present returns its record, so a duplicate never makes a second one.
    if (record != nullptr) return record;
    auto made = std::make_unique<CacheRecord>();
    made->name = name;
    char dir[kMaxPath];
    // When getCachePath fails, dir stays empty, which examine_link reports as a copy path too
    // long.
    if (getCachePath(dir, sizeof dir, name.c_str()) != nullptr) made->dir = dir;
    record = made.get();
    // The table stores only the raw pointer; owned_ keeps the record alive until the table is
    // destroyed.
    owned_.push_back(std::move(made));
    stringTableSet(table_, name.c_str(), record);
    return record;
}

std::vector<CacheRecord *> CacheTable::records() const {
    std::vector<CacheRecord *> list;
    StringTableCursor cursor;
    for (StringTableCursor *c = stringTableFirst(table_, &cursor); c != nullptr;
         c = stringTableNext(table_, c)) {
        list.push_back(static_cast<CacheRecord *>(stringTableValue(c)));
    }
    return list;
}

int64_t CacheTable::total_size() const {
    int64_t total = 0;
    // Summed over owned_, so the order of the table does not matter.
    for (const auto &record : owned_) total += record->total_size;
    return total;
}
