// The categories table, and the channels' category names that follow it.
#include "store/store.hpp"

namespace tivel {

namespace {

constexpr std::string_view kCategoryExists = "La categoría ya existe";

}  // namespace

Result<std::vector<Store::Category>> Store::Categories() {
  std::vector<Category> out;
  auto conn = Lock();
  auto st = conn->Prepare("SELECT id,name,position FROM categories ORDER BY position,id");
  if (!st) return std::unexpected(st.error());
  auto walked = st->ForEachRow([&] { out.push_back(Category{st->Int64(0), st->Text(1), st->Int64(2)}); });
  if (!walked) return std::unexpected(walked.error());
  return out;
}

namespace {

// Runs `change` in a transaction on `db` after checking, for a name-giving
// change, that no other category holds `name` (the name is unique: say so in
// words before the database refuses it in its own). `id` is the category
// that keeps its name (0 for a new one); a rename of an id that does not
// exist takes no name.
template <typename Change>
Store::CategoryResult inTransaction(sqlite::Database& db, const std::string* name, std::int64_t id, bool adding,
                                    Change change) {
  auto tx = sqlite::Transaction::Begin(db);
  if (!tx) return std::unexpected(Store::CategoryError{tx.error(), true});
  if (name != nullptr) {
    auto taken = db.QueryInt(
        "SELECT EXISTS(SELECT 1 FROM categories WHERE name=? AND id<>?) AND (? OR "
        "EXISTS(SELECT 1 FROM categories WHERE id=?))",
        *name, id, std::int64_t{adding ? 1 : 0}, id);
    if (!taken) return std::unexpected(Store::CategoryError{taken.error()});
    if (**taken) return std::unexpected(Store::CategoryError{Error{std::string(kCategoryExists)}});
  }
  Result<> r = change();
  if (r) r = tx->Commit();
  if (!r) return std::unexpected(Store::CategoryError{r.error()});
  return {};
}

}  // namespace

Store::CategoryResult Store::AddCategory(const std::string& name, std::int64_t position) {
  auto conn = Lock();
  return inTransaction(*conn, &name, 0, true,
                       [&] { return conn->Run("INSERT INTO categories(name,position) VALUES(?,?)", name, position); });
}

Store::CategoryResult Store::RenameCategory(std::int64_t id, const std::string& name, std::int64_t position) {
  auto conn = Lock();
  return inTransaction(*conn, &name, id, false, [&] {
    auto r = conn->Run("UPDATE channels SET category=? WHERE category=(SELECT name FROM categories WHERE id=?)", name,
                       id);
    if (r) r = conn->Run("UPDATE categories SET name=?,position=? WHERE id=?", name, position, id);
    return r;
  });
}

Store::CategoryResult Store::DeleteCategory(std::int64_t id) {
  auto conn = Lock();
  return inTransaction(*conn, nullptr, id, false, [&] {
    auto r = conn->Run("UPDATE channels SET category='' WHERE category=(SELECT name FROM categories WHERE id=?)", id);
    if (r) r = conn->Run("DELETE FROM categories WHERE id=?", id);
    return r;
  });
}

}  // namespace tivel
