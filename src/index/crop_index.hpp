// The crop index table: one row per indexed picture with its crop points and canvas, keyed by
// the picture's images row. Older builds never read it; rows whose picture row is gone are
// ignored by every reader and removed by the next run.
#pragma once

#include <cstdint>
#include <string>

#include "imaging/crop_features.hpp"
#include "index/database.hpp"

namespace zuno::index {

// The table and its index, created by connect_db where missing.
inline constexpr const char* CROP_TABLE_SCHEMA =
    "CREATE TABLE IF NOT EXISTS image_crops ("
    "image_id INTEGER PRIMARY KEY, "
    "version INTEGER NOT NULL, "
    "width INTEGER NOT NULL, "
    "height INTEGER NOT NULL, "
    "points BLOB NOT NULL, "
    "canvas BLOB NOT NULL, "
    "indexed_at REAL NOT NULL)";
inline constexpr const char* CROP_TABLE_INDEX =
    "CREATE INDEX IF NOT EXISTS idx_image_crops_indexed_at ON image_crops(indexed_at)";

// SQL for "the images row (unqualified columns of images) has a crop row of this version".
std::string crop_row_present_sql();

// Writes the crop row of the images row with this path (none: nothing is written); returns
// whether a row was written. Does not commit.
bool replace_image_crop(Db& db, const std::string& path, const imaging::CropSignature& sig);

// Deletes the crop row of the images row with this path. Does not commit.
void delete_image_crop(Db& db, const std::string& path);

// Deletes crop rows whose images row is gone (left by a build that knows no crop table).
// Returns the number removed. Does not commit.
std::int64_t remove_orphan_crops(Db& db);

}  // namespace zuno::index
