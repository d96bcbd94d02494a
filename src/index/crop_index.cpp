// Writes and deletions of the crop index table.
#include "index/crop_index.hpp"

#include <sqlite3.h>

#include <optional>

#include "core/clock.hpp"

namespace zuno::index {

// The text refers to the outer statement's images.id, so it works only where images is selected
// under that name. A crop row of another version counts as absent.
std::string crop_row_present_sql() {
  return "EXISTS (SELECT 1 FROM image_crops c WHERE c.image_id = images.id AND c.version = " +
         std::to_string(imaging::CROP_SIGNATURE_VERSION) + ")";
}

bool replace_image_crop(Db& db, const std::string& path, const imaging::CropSignature& sig) {
  db.ensure_write();
  std::optional<std::int64_t> image_id;
  {
    auto& st = db.cached("SELECT id FROM images WHERE path = ?");
    st.bind(1, path);
    if (st.step()) image_id = st.int64(0);
    // Ends the read at once; replace_image_regions uses the same SQL text and so the same cached
    // statement.
    st.reset();
  }
  if (!image_id) return false;
  const std::string points = imaging::encode_crop_points(sig.points);
  // image_id is the primary key, so OR REPLACE overwrites the picture's earlier row, whatever its
  // version.
  auto& ins = db.cached(
      "INSERT OR REPLACE INTO image_crops (image_id, version, width, height, points, canvas, "
      "indexed_at) VALUES (?, ?, ?, ?, ?, ?, ?)");
  ins.reset();
  ins.bind(1, *image_id).bind(2, imaging::CROP_SIGNATURE_VERSION).bind(3, sig.width).bind(4, sig.height);
  sqlite3_bind_blob(ins.handle(), 5, points.data(), static_cast<int>(points.size()), SQLITE_TRANSIENT);
  sqlite3_bind_blob(ins.handle(), 6, sig.canvas_jpeg.data(), static_cast<int>(sig.canvas_jpeg.size()),
                    SQLITE_TRANSIENT);
  ins.bind(7, core::unix_now());
  ins.run();
  return true;
}

void delete_image_crop(Db& db, const std::string& path) {
  db.ensure_write();
  // The id is found through the images row, so this must run before that row is deleted;
  // afterwards it matches nothing.
  db.cached("DELETE FROM image_crops WHERE image_id IN (SELECT id FROM images WHERE path = ?)")
      .bind(1, path)
      .run();
}

std::int64_t remove_orphan_crops(Db& db) {
  db.ensure_write();
  db.exec("DELETE FROM image_crops WHERE image_id NOT IN (SELECT id FROM images)");
  return db.changes();
}

}  // namespace zuno::index
