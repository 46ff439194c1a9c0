/*
 * Converts rows of one collection schema version between the tag-2 record, whose values stand in
 * schema order without names, and the stored row, whose entries stand in name order under interned
 * name ids. `prepare` flattens the schema into index-linked tables that the other methods only
 * read. Each conversion takes two passes over the same tables: the first checks the input and
 * works out the exact output size, the second writes without checking again. So the passes come in
 * pairs (`check_value` and `put`, `measure_value` and `put_value`, `measure_stored` and
 * `put_stored`) that must visit values in matching order and agree on every byte.
 */
#include "record/record_transcoder.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <string>
#include <tuple>

#include "format/decode_limits.h"
#include "record/field_names.h"
#include "record/payload.h"
#include "record/row_value.h"
#include "util/bytes.h"
#include "util/ignore_result.h"

namespace tarnwick {

namespace {

using stored_row_detail::put_scalar;
using stored_row_detail::put_varint;
using stored_row_detail::scalar_size;
using stored_row_detail::varint_size;
using stored_row_detail::zigzag;

// One item per value of a record, without a heap allocation for the usual counts.
template <class T>
class PerValue {
 public:
  // Up to 32 items live in the object itself and more go to the vector. `view_` points into
  // whichever is used, so an instance has to stay where it was built: a copy's span would still
  // point at the source's array.
  explicit PerValue(size_t n) {
    if (n > small_.size()) big_.resize(n);
    view_ = n > small_.size() ? std::span<T>(big_) : std::span<T>(small_.data(), n);
  }
  T& operator[](size_t i) { return view_[i]; }

 private:
  std::array<T, 32> small_{};
  std::vector<T> big_;
  std::span<T> view_;
};

// The size of the stored form of the scalar whose checked record bytes start at `r` (its tag).
size_t stored_scalar_size(const uint8_t* r) {
  switch (static_cast<ScalarTag>(*r)) {
    case ScalarTag::Bool: return 2;
    case ScalarTag::Int64:
    case ScalarTag::Timestamp:
      return 1 + varint_size(zigzag(static_cast<int64_t>(little_endian_u64(r + 1))));
    case ScalarTag::Uint64: return 1 + varint_size(little_endian_u64(r + 1));
    case ScalarTag::Float64: return 9;
    case ScalarTag::Uuid: return 17;
    case ScalarTag::String:
    case ScalarTag::Bytes: {
      const uint32_t len = little_endian_u32(r + 1);
      return 1 + varint_size(len) + len;
    }
  }
  return 0;  // unreachable: a checked scalar has one of these tags
}

// The checks of `decode_scalar` for a scalar of `tag`, reading the same bytes of the record at
// `base`; adds the size of its stored form to `size`.
bool check_scalar(RecordCursor& c, const uint8_t* base, uint8_t tag, size_t& size) {
  // The offset of the tag byte, kept because the cursor will have moved past the scalar by the
  // time its stored size is computed from `base`.
  const size_t start = c.position();
  const std::optional<uint8_t> got = c.reader().u8();
  if (!got || *got != tag) return false;
  bool ok = false;
  switch (static_cast<ScalarTag>(tag)) {
    // The value of the byte is not looked at, so any nonzero byte passes here; `put` turns it into
    // 1.
    case ScalarTag::Bool: ok = c.reader().skip(1); break;
    case ScalarTag::Int64:
    case ScalarTag::Uint64:
    case ScalarTag::Float64:
    case ScalarTag::Timestamp: ok = c.reader().skip(8); break;
    case ScalarTag::Uuid: ok = c.reader().skip(16); break;
    case ScalarTag::String:
    case ScalarTag::Bytes: {
      const std::optional<uint32_t> len = c.reader().u32();
      if (!len || !check_field_length(*len)) return false;
      const auto body = c.reader().take(*len);
      if (!body) return false;
      // Only a String has to be valid UTF-8; Bytes may hold anything.
      ok = tag != static_cast<uint8_t>(ScalarTag::String) || is_valid_utf8(*body);
      break;
    }
  }
  // Sized only once the cursor has stepped over the whole scalar, as `stored_scalar_size` reads
  // the value or length behind the tag without a bounds check.
  if (ok) size += stored_scalar_size(base + start);
  return ok;
}

// Takes the names by value because it sorts them: `add_type` goes on using its own list in
// declared order.
bool has_repeated_name(std::vector<std::string_view> names) {
  std::sort(names.begin(), names.end());
  return std::adjacent_find(names.begin(), names.end()) != names.end();
}

}  // namespace

// Gives nullopt for a schema this class does not handle: a non-scalar key, a path of several
// segments, or a repeated name at the top level or inside an object. Two orders result.
// `value_nodes_` keeps the record's order and `entries_` the name order, each entry pointing back
// through `value`. With key `id` and value fields `name`, `age`, `value_nodes_` holds name, age,
// and `entries_` holds age (value 1), id (`kKey`), name (value 0).
std::optional<RecordTranscoder> RecordTranscoder::prepare(uint32_t collection_id,
                                                          uint32_t schema_version,
                                                          std::string_view primary_name,
                                                          const FieldType& primary_type,
                                                          const std::vector<FieldSpec>& fields) {
  if (!primary_type.is_scalar()) return std::nullopt;
  std::vector<std::string_view> names;
  for (const FieldSpec& f : fields) {
    if (f.path.size() != 1) return std::nullopt;
    names.push_back(f.path.first());
  }
  if (has_repeated_name(names)) return std::nullopt;

  RecordTranscoder t;
  t.collection_id_ = collection_id;
  t.schema_version_ = schema_version;
  t.primary_type_ = primary_type;
  // The dereference holds because a scalar type, checked above, takes the branch of `add_type`
  // that cannot fail.
  t.primary_node_ = *t.add_type(primary_type);
  std::vector<std::pair<std::string_view, Entry>> entries;
  entries.emplace_back(primary_name, Entry{0, t.primary_node_, kKey});
  for (const FieldSpec* f : positional_fields(fields, primary_name)) {
    const std::optional<uint32_t> node = t.add_type(f->type);
    if (!node) return std::nullopt;
    entries.emplace_back(f->path.first(),
                         Entry{0, *node, static_cast<uint32_t>(t.value_nodes_.size())});
    t.value_nodes_.push_back(*node);
  }
  // Sorted by the text of the names, not by their ids, since ids are handed out by interning and
  // `measure_value` and `measure_stored` likewise count on name order. The ids are filled in just
  // below, once the order stands.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  // The part of a stored row's size that no value changes: the entry count and every name id. It
  // is summed once here, so `transcode` adds only the key and the values.
  t.entries_size_ = varint_size(entries.size());
  for (auto& [name, entry] : entries) {
    entry.name_id = FieldNames::intern(name);
    t.entries_size_ += varint_size(entry.name_id);
    t.entries_.push_back(entry);
  }
  return t;
}

// Appends the type and, below it, its inner types, and returns the index of its node. Links are
// indexes, and `nodes_[at]` is looked up afresh after each recursion, because the nested calls
// grow the vectors and would leave a reference dangling. After nullopt the tables are half filled,
// and `prepare` drops the whole transcoder.
std::optional<uint32_t> RecordTranscoder::add_type(const FieldType& type) {
  const auto at = static_cast<uint32_t>(nodes_.size());
  nodes_.push_back(Node{.tag = type.tag()});
  switch (type.tag()) {
    case FieldTypeTag::Optional:
    case FieldTypeTag::List: {
      const std::optional<uint32_t> inner = add_type(type.inner());
      if (!inner) return std::nullopt;
      nodes_[at].inner = *inner;
      return at;
    }
    case FieldTypeTag::Object: {
      const std::vector<FieldSpec>& members = type.members();
      std::vector<std::string_view> names;
      for (const FieldSpec& m : members) {
        if (m.path.size() != 1) return std::nullopt;
        names.push_back(m.path.first());
      }
      if (has_repeated_name(names)) return std::nullopt;
      const auto first = static_cast<uint32_t>(members_.size());
      nodes_[at].first_member = first;
      nodes_[at].member_count = static_cast<uint32_t>(members.size());
      // The whole block is claimed before any member type is added, so that the members of nested
      // objects land behind it and this object's members stay contiguous from `first_member`.
      members_.resize(members_.size() + members.size());
      std::vector<uint32_t> by_name(members.size());
      for (uint32_t i = 0; i < members.size(); ++i) by_name[i] = i;
      // `by_name[k]` becomes the declared place of the member that is k-th by name. Members
      // declared b, c, a give 2, 0, 1.
      std::sort(by_name.begin(), by_name.end(),
                [&](uint32_t a, uint32_t b) { return names[a] < names[b]; });
      for (uint32_t i = 0; i < members.size(); ++i) {
        const std::optional<uint32_t> node = add_type(members[i].type);
        if (!node) return std::nullopt;
        members_[first + i].node = *node;
        members_[first + i].name_id = FieldNames::intern(names[i]);
        // The view is taken from the name table and not from `names[i]`, which points into the
        // caller's schema and could outlive it no longer than that schema does.
        members_[first + i].name = FieldNames::name(members_[first + i].name_id);
        // This says nothing about member i itself: the slot merely carries the i-th element of the
        // permutation, so name order is read as `members_[first_member + members_[first_member +
        // i].by_name]`.
        members_[first + i].by_name = by_name[i];
      }
      return at;
    }
    default: return at;  // a scalar or an Enum
  }
}

// The reads and checks of `decode_row_value`, in the same order, making nothing but the sizes and
// marks of the walk.
bool RecordTranscoder::check_value(RecordCursor& c, Walk& w, uint32_t node, size_t& size) const {
  // Adds the stored size of one value to `size` and leaves marks for the Lists and Objects in it,
  // in the order it meets them. A false result leaves `size` and the marks unfinished, so the
  // caller has to give up the record.
  const Node n = nodes_[node];
  // An Optional is not counted itself: a present one is counted through its inner value, and a
  // Null by the call below. `measure_stored` counts the same way, and the two must stay alike for
  // `record_size` to judge correctly whether a record can be read back.
  if (n.tag != FieldTypeTag::Optional && !c.take_value()) return false;
  switch (n.tag) {
    case FieldTypeTag::Optional: {
      const std::optional<uint8_t> present = c.reader().u8();
      if (!present) return false;
      if (*present == 0) {
        size += 1;  // the Null tag
        return c.take_value().has_value();
      }
      // The presence byte adds nothing to the size, since the stored form shows presence by the
      // value's own tag. Any byte other than 0 or 1 is refused.
      return *present == 1 && check_value(c, w, n.inner, size);
    }
    case FieldTypeTag::List: {
      const std::optional<uint32_t> count = c.reader().u32();
      if (!count || !check_entry_count(*count)) return false;
      const size_t slot = w.marks.size();
      // The slot is claimed before the items are checked, so that a List's mark comes ahead of
      // those of its items, which is the order `put` consumes them in. It is addressed by index
      // because the items may grow the vector.
      w.marks.push_back(0);
      size_t body = 0;
      for (uint32_t i = 0; i < *count; ++i) {
        if (!check_value(c, w, n.inner, body)) return false;
      }
      w.marks[slot] = body;
      // The tag, the count, the size of the body, then the body. Two Bools make a body of 4 bytes
      // and a List of 1 + 1 + 1 + 4 = 7.
      size += 1 + varint_size(*count) + varint_size(body) + body;
      return true;
    }
    case FieldTypeTag::Object: {
      const size_t slot = w.marks.size();
      // An Object leaves its body size, the index of the first mark after it and the record
      // position after it, then a pair for each member in declared order: where its value starts
      // in the record and where its marks start. The pairs let `put` take the members in name
      // order although the record holds them in declared order.
      w.marks.resize(slot + kObjectMarks + 2 * size_t{n.member_count});
      size_t body = 0;
      for (uint32_t i = 0; i < n.member_count; ++i) {
        const Member& m = members_[n.first_member + i];
        w.marks[slot + kObjectMarks + 2 * i] = c.position();
        w.marks[slot + kObjectMarks + 2 * i + 1] = w.marks.size();
        body += varint_size(m.name_id);
        if (!check_value(c, w, m.node, body)) return false;
      }
      w.marks[slot] = body;
      w.marks[slot + 1] = w.marks.size();
      w.marks[slot + 2] = c.position();
      size += 1 + varint_size(n.member_count) + varint_size(body) + body;
      return true;
    }
    case FieldTypeTag::Enum:
      return check_scalar(c, w.base, static_cast<uint8_t>(ScalarTag::String), size);
    default:  // a scalar type
      return check_scalar(c, w.base, static_cast<uint8_t>(*scalar_tag_of(n.tag)), size);
  }
}

// Writes the stored form of the checked record value at `r`, which it steps over, with the marks
// its check left from `w.marks[at]` on; `at` steps over them.
uint8_t* RecordTranscoder::put(uint8_t* p, const uint8_t*& r, const Walk& w, size_t& at,
                               uint32_t node) const {
  // Reads and writes without bounds checks, relying on `check_value` having accepted this very
  // value and on the room allocated from its size. No marks are added during this pass, so a
  // pointer into them stays good.
  const Node n = nodes_[node];
  switch (n.tag) {
    case FieldTypeTag::Optional:
      if (*r++ == 0) {
        *p++ = RowValue::kNullTag;
        return p;
      }
      return put(p, r, w, at, n.inner);
    case FieldTypeTag::List: {
      const uint32_t count = little_endian_u32(r);
      r += 4;
      *p++ = RowValue::kListTag;
      p = put_varint(p, count);
      p = put_varint(p, w.marks[at++]);
      for (uint32_t i = 0; i < count; ++i) p = put(p, r, w, at, n.inner);
      return p;
    }
    case FieldTypeTag::Object: {
      const size_t* marks = w.marks.data() + at;
      *p++ = RowValue::kObjectTag;
      p = put_varint(p, n.member_count);
      p = put_varint(p, marks[0]);
      for (uint32_t i = 0; i < n.member_count; ++i) {
        const uint32_t by_name = members_[n.first_member + i].by_name;
        const Member& m = members_[n.first_member + by_name];
        p = put_varint(p, m.name_id);
        const uint8_t* member = w.base + marks[kObjectMarks + 2 * by_name];
        // A copy of its own for each member, as the members are visited out of record order and
        // each one starts at its own marks.
        size_t member_at = marks[kObjectMarks + 2 * by_name + 1];
        p = put(p, member, w, member_at, m.node);
      }
      // The member written last need not be the last in the record, so neither `r` nor `at` can be
      // carried on from it. Both jump to the end of the object that the check noted.
      r = w.base + marks[2];
      at = marks[1];
      return p;
    }
    default: break;
  }
  const uint8_t tag = *r;
  *p++ = tag;
  switch (static_cast<ScalarTag>(tag)) {
    case ScalarTag::Bool:
      *p++ = r[1] != 0 ? 1 : 0;
      r += 2;
      return p;
    case ScalarTag::Int64:
    case ScalarTag::Timestamp:
      p = put_varint(p, zigzag(static_cast<int64_t>(little_endian_u64(r + 1))));
      r += 9;
      return p;
    case ScalarTag::Uint64:
      p = put_varint(p, little_endian_u64(r + 1));
      r += 9;
      return p;
    case ScalarTag::Float64: {
      // Decoded from little-endian and then copied as the machine holds it, so the stored bits are
      // in host byte order.
      const uint64_t bits = little_endian_u64(r + 1);
      std::memcpy(p, &bits, 8);
      r += 9;
      return p + 8;
    }
    case ScalarTag::Uuid:
      std::memcpy(p, r + 1, 16);
      r += 17;
      return p + 16;
    case ScalarTag::String:
    case ScalarTag::Bytes: {
      const uint32_t len = little_endian_u32(r + 1);
      p = put_varint(p, len);
      if (len != 0) std::memcpy(p, r + 5, len);
      r += 5 + size_t{len};
      return p + len;
    }
  }
  return p;  // unreachable: a checked value has a scalar tag here
}

std::optional<std::pair<ScalarValue, RowPtr>> RecordTranscoder::transcode(
    std::span<const uint8_t> payload, StoredRowSlab* slab) const {
  // Returns the key with the stored row, or nullopt for a payload that is not a tag-2 record of
  // this collection and version, is a Delete, or fails a check. Everything that can refuse the
  // payload comes before the allocation, so no refusal has a row to release.
  RecordCursor c(payload);
  const std::optional<uint16_t> tag = c.reader().u16();
  if (!tag || *tag != kRecordTagPositional) return std::nullopt;
  Result<RecordHeader> header = read_record_header(c, primary_type_);
  // A positional record carries no field names, so it can be read only by the layout of the
  // version that wrote it; under another one its values would be taken for the wrong fields.
  if (!header || header->collection_id != collection_id_ ||
      header->schema_version != schema_version_ || header->op == RecordOp::Delete ||
      header->value_count != value_nodes_.size())
    return std::nullopt;

  // One pass checks the values and sizes their stored forms, noting the marks that the writing
  // pass takes the values in name order by.
  thread_local std::vector<size_t>
      marks;  // kept by the thread, so that its capacity serves every record
  marks.clear();
  Walk w{payload.data(), marks};
  PerValue<const uint8_t*> starts(value_nodes_.size());
  PerValue<size_t> marks_at(value_nodes_.size());
  // The key's tag follows the fixed header directly. `read_record_header` has already read the key
  // by the primary type, which is what lets it be sized here without a check.
  const uint8_t* key = payload.data() + kRecordFixedHeaderBytes;
  size_t size = entries_size_ + stored_scalar_size(key);
  for (size_t i = 0; i < value_nodes_.size(); ++i) {
    // Where each value and its marks begin, noted by place in the record, so that the loop over
    // `entries_` below can pick them up in name order.
    starts[i] = payload.data() + c.position();
    marks_at[i] = marks.size();
    if (!check_value(c, w, value_nodes_[i], size)) return std::nullopt;
  }
  // Bytes left over after the last value make the payload invalid.
  if (!c.at_end()) return std::nullopt;

  StoredRow* stored = StoredRow::allocate(size, slab);
  uint8_t* p = put_varint(stored->bytes(), entries_.size());
  for (const Entry& e : entries_) {
    p = put_varint(p, e.name_id);
    if (e.value == kKey) {
      const uint8_t* r = key;
      // The key left no marks. It is a scalar, for which `put` does not look at them, so the start
      // index is of no matter.
      size_t at = 0;
      p = put(p, r, w, at, e.node);
    } else {
      const uint8_t* r = starts[e.value];
      size_t at = marks_at[e.value];
      p = put(p, r, w, at, e.node);
    }
  }
  if (marks.capacity() > 4096) marks = {};
  return std::pair{std::move(header->key), RowPtr(stored)};
}

// Gives the stored size of a value, or nullopt if it does not fit the type. `bodies` receives the
// body size of each List and Object, outer before inner and members in name order, exactly as
// `put_value` takes them. Plain sizes are enough here, unlike the marks of `check_value`, because
// the map's entries already come in name order.
std::optional<size_t> RecordTranscoder::measure_value(const RowValue& v, uint32_t node,
                                                      std::vector<uint64_t>& bodies) const {
  const Node n = nodes_[node];
  switch (n.tag) {
    case FieldTypeTag::Optional:
      if (v.is_null()) return 1;
      return measure_value(v, n.inner, bodies);
    case FieldTypeTag::List: {
      const RowValue::List* items = v.as_list();
      if (items == nullptr) return std::nullopt;
      const size_t slot = bodies.size();
      bodies.push_back(0);
      size_t body = 0;
      for (const RowValue& item : *items) {
        const std::optional<size_t> size = measure_value(item, n.inner, bodies);
        if (!size) return std::nullopt;
        body += *size;
      }
      bodies[slot] = body;
      return 1 + varint_size(items->size()) + varint_size(body) + body;
    }
    case FieldTypeTag::Object: {
      // A record holds every member of its type and nothing else, so the object read back has
      // exactly the type's members: in name order, the entries of the map.
      const RowValue::Object* object = v.as_object();
      // Comparing the sizes first also keeps `entries()[i]` in range below.
      if (object == nullptr || object->size() != n.member_count) return std::nullopt;
      const size_t slot = bodies.size();
      bodies.push_back(0);
      size_t body = 0;
      for (uint32_t i = 0; i < n.member_count; ++i) {
        const Member& m = members_[n.first_member + members_[n.first_member + i].by_name];
        const auto& [name, member] = object->entries()[i];
        if (name != m.name) return std::nullopt;
        const std::optional<size_t> size = measure_value(member, m.node, bodies);
        if (!size) return std::nullopt;
        body += varint_size(m.name_id) + *size;
      }
      bodies[slot] = body;
      return 1 + varint_size(n.member_count) + varint_size(body) + body;
    }
    default: break;
  }
  const ScalarValue* scalar = v.as_scalar();
  const std::optional<ScalarTag> tag =
      n.tag == FieldTypeTag::Enum ? ScalarTag::String : scalar_tag_of(n.tag);
  if (scalar == nullptr || scalar->tag() != tag) return std::nullopt;
  const ScalarView view = ScalarView::of(*scalar);
  if (view.tag() == ScalarTag::String && !is_valid_utf8(view.as_bytes())) return std::nullopt;
  return scalar_size(view);
}

// May follow only a successful `measure_value` of the same value and node: it dereferences the
// List, Object and scalar pointers untested. `body` is shared by the whole recursion and moves on
// by one at each List and Object.
uint8_t* RecordTranscoder::put_value(uint8_t* p, const RowValue& v, uint32_t node,
                                     const uint64_t*& body) const {
  const Node n = nodes_[node];
  switch (n.tag) {
    case FieldTypeTag::Optional:
      if (v.is_null()) {
        *p++ = RowValue::kNullTag;
        return p;
      }
      return put_value(p, v, n.inner, body);
    case FieldTypeTag::List: {
      const RowValue::List& items = *v.as_list();
      *p++ = RowValue::kListTag;
      p = put_varint(p, items.size());
      p = put_varint(p, *body++);
      for (const RowValue& item : items) p = put_value(p, item, n.inner, body);
      return p;
    }
    case FieldTypeTag::Object: {
      const RowValue::Object& object = *v.as_object();
      *p++ = RowValue::kObjectTag;
      p = put_varint(p, n.member_count);
      p = put_varint(p, *body++);
      for (uint32_t i = 0; i < n.member_count; ++i) {
        const Member& m = members_[n.first_member + members_[n.first_member + i].by_name];
        p = put_varint(p, m.name_id);
        p = put_value(p, object.entries()[i].second, m.node, body);
      }
      return p;
    }
    default: return put_scalar(p, ScalarView::of(*v.as_scalar()));
  }
}

// Builds the stored row from values held in memory. `values` is in the order of `value_nodes_`,
// one pointer for each value field without the key. Gives nullopt if the number of values, the key
// or any value does not fit the layout.
std::optional<RowPtr> RecordTranscoder::encode(const ScalarValue& key,
                                               std::span<const RowValue* const> values) const {
  const ScalarView key_view = ScalarView::of(key);
  if (values.size() != value_nodes_.size() ||
      scalar_tag_of(nodes_[primary_node_].tag) != key.tag() ||
      (key_view.tag() == ScalarTag::String && !is_valid_utf8(key_view.as_bytes())))
    return std::nullopt;
  // Kept by the thread, so that its capacity serves every row.
  thread_local std::vector<uint64_t> bodies;
  bodies.clear();
  const RowValue null;
  const auto value_of = [&](const Entry& e) -> const RowValue& {
    // A null pointer stands for a Null value, which an Optional field accepts.
    return values[e.value] != nullptr ? *values[e.value] : null;
  };
  size_t size = varint_size(entries_.size());
  for (const Entry& e : entries_) {
    size += varint_size(e.name_id);
    if (e.value == kKey) {
      size += scalar_size(key_view);
      continue;
    }
    const std::optional<size_t> value_size = measure_value(value_of(e), e.node, bodies);
    if (!value_size) return std::nullopt;
    size += *value_size;
  }
  StoredRow* stored = StoredRow::allocate(size);
  uint8_t* p = put_varint(stored->bytes(), entries_.size());
  // Taken only after all values are measured, since the vector may move while it grows. The one
  // pointer runs on through all the entries, so this loop has to visit them in the order of the
  // measuring loop.
  const uint64_t* body = bodies.data();
  for (const Entry& e : entries_) {
    p = put_varint(p, e.name_id);
    p = e.value == kKey ? put_scalar(p, key_view) : put_value(p, value_of(e), e.node, body);
  }
  if (bodies.capacity() > 4096) bodies = {};
  return RowPtr(stored);
}

}  // namespace tarnwick

namespace tarnwick {
namespace {

// The bytes of a scalar in a record: its tag byte, then its value (record/row_value.h).
size_t record_scalar_size(ScalarView v) {
  // Fixed widths, unlike the stored form: 9 bytes for any 64-bit value, and a 4-byte length for
  // text, so a 3-byte String takes 1 + 4 + 3 = 8. It must agree with `put_record_scalar` byte for
  // byte.
  switch (v.tag()) {
    case ScalarTag::Bool: return 2;
    case ScalarTag::Int64:
    case ScalarTag::Uint64:
    case ScalarTag::Float64:
    case ScalarTag::Timestamp: return 9;
    case ScalarTag::String:
    case ScalarTag::Bytes: return 5 + v.as_bytes().size();
    case ScalarTag::Uuid: return 1 + v.as_bytes().size();
  }
  return 0;  // unreachable: a stored scalar has one of these tags
}

// Whether the record encoder takes the scalar (`encode_scalar`), whose only refusals are a text
// over the field limit and a Uuid of another size, which no stored row holds.
bool record_takes_scalar(ScalarView v) {
  if (v.tag() == ScalarTag::String || v.tag() == ScalarTag::Bytes)
    return check_field_length(v.as_bytes().size()).has_value();
  return v.tag() != ScalarTag::Uuid || v.as_bytes().size() == std::tuple_size_v<UuidBytes>;
}

uint8_t* put_record_scalar(uint8_t* p, ScalarView v) {
  *p++ = static_cast<uint8_t>(v.tag());
  switch (v.tag()) {
    case ScalarTag::Bool: *p++ = v.as_bool() ? 1 : 0; return p;
    case ScalarTag::Int64:
    case ScalarTag::Uint64:
    case ScalarTag::Float64:
    case ScalarTag::Timestamp: return put_little_endian(p, v.as_uint64());
    case ScalarTag::String:
    case ScalarTag::Bytes:
      p = put_little_endian(p, static_cast<uint32_t>(v.as_bytes().size()));
      // Text has its length written first and then shares the copy with a Uuid, whose size is
      // fixed and therefore not written.
      [[fallthrough]];
    case ScalarTag::Uuid:
      // An empty view may have a null pointer, which `memcpy` must not be given even for a length
      // of 0.
      if (!v.as_bytes().empty()) std::memcpy(p, v.as_bytes().data(), v.as_bytes().size());
      return p + v.as_bytes().size();
  }
  return p;
}

}  // namespace

// Adds the record bytes of a stored value to `size` and the values a reader will count to
// `values`. For a List of Optional Bool holding true and Null, the size is 4 + (1 + 2) + 1 = 8 and
// the count is 3: the List, the Bool and the Null. On false both sums are left partly advanced and
// are of no use.
bool RecordTranscoder::measure_stored(const ValueView& v, uint32_t node, size_t& size,
                                      uint64_t& values) const {
  const Node n = nodes_[node];
  if (v.is_null()) {
    // Only an Optional takes a Null: its presence byte alone.
    if (n.tag != FieldTypeTag::Optional) return false;
    size += 1;
    ++values;
    return true;
  }
  switch (n.tag) {
    case FieldTypeTag::Optional: size += 1; return measure_stored(v, n.inner, size, values);
    case FieldTypeTag::List: {
      if (!v.is_list() || !check_entry_count(v.count())) return false;
      size += 4;
      ++values;
      for (ItemCursor c = v.items(); c.next();)
        if (!measure_stored(c.value(), n.inner, size, values)) return false;
      return true;
    }
    case FieldTypeTag::Object: {
      // Exactly the type's members (the codec writes no others), which the stored object holds
      // in name order, as `by_name` lists them.
      if (!v.is_object() || v.count() != n.member_count) return false;
      // An Object counts as a value but adds no bytes of its own: the record leaves out its member
      // count and names, which the type supplies.
      ++values;
      ItemCursor c = v.items();
      for (uint32_t k = 0; k < n.member_count; ++k) {
        const Member& m = members_[n.first_member + members_[n.first_member + k].by_name];
        if (!c.next() || c.name_id() != m.name_id) return false;
        if (!measure_stored(c.value(), m.node, size, values)) return false;
      }
      return true;
    }
    default: break;
  }
  // A scalar of the type's own tag, or a String for an Enum.
  const uint8_t tag = n.tag == FieldTypeTag::Enum ? static_cast<uint8_t>(ScalarTag::String)
                                                  : static_cast<uint8_t>(n.tag);
  // The comparison relies on a scalar type having the same number in `FieldTypeTag` as in
  // `ScalarTag`.
  if (v.tag() != tag) return false;
  const ScalarView s = v.scalar();
  if (!record_takes_scalar(s)) return false;
  size += record_scalar_size(s);
  ++values;
  return true;
}

// Needs a value that `measure_stored` accepted for the same node, as nothing is tested again and
// the output has to have the room measured.
uint8_t* RecordTranscoder::put_stored(uint8_t* p, const ValueView& v, uint32_t node) const {
  const Node n = nodes_[node];
  switch (n.tag) {
    case FieldTypeTag::Optional:
      if (v.is_null()) {
        *p++ = 0;
        return p;
      }
      *p++ = 1;
      return put_stored(p, v, n.inner);
    case FieldTypeTag::List: {
      p = put_little_endian(p, static_cast<uint32_t>(v.count()));
      for (ItemCursor c = v.items(); c.next();) p = put_stored(p, c.value(), n.inner);
      return p;
    }
    case FieldTypeTag::Object: {
      // The members by their place in the type, from the stored object's name order.
      constexpr uint32_t kInline = 16;
      const uint8_t* inline_at[kInline];
      std::vector<const uint8_t*> more(n.member_count > kInline ? n.member_count : 0);
      const uint8_t** at = n.member_count > kInline ? more.data() : inline_at;
      ItemCursor c = v.items();
      // Walks the stored members by name and files each one's address under its declared place.
      // For members declared b, c, a the walk meets a, b, c and fills places 2, 0, 1. The measure
      // has matched the count, so every place is filled before the loop below reads it.
      for (uint32_t k = 0; k < n.member_count && c.next(); ++k)
        at[members_[n.first_member + k].by_name] = c.value().at_;
      for (uint32_t i = 0; i < n.member_count; ++i)
        p = put_stored(p, ValueView(at[i]), members_[n.first_member + i].node);
      return p;
    }
    default: return put_record_scalar(p, v.scalar());
  }
}

// The exact number of bytes `write_record` will write for the row, or nullopt if the row does not
// match the layout or its record could not be read back. Beyond the fixed header, an Int64 key and
// one Bool take 9 + 4 + 2 = 15 bytes, the 4 being the value count, and come to 2 values.
std::optional<size_t> RecordTranscoder::record_size(const StoredRow& row) const {
  // Both in name order: the row's entries must be the layout's, one for one. The sizes add up in
  // any order.
  size_t size = kRecordFixedHeaderBytes + 4;
  uint64_t count = 0;
  ItemCursor c = row.entries();
  for (const Entry& e : entries_) {
    if (!c.next() || c.name_id() != e.name_id) return std::nullopt;
    const ValueView v = c.value();
    if (e.value != kKey) {
      if (!measure_stored(v, e.node, size, count)) return std::nullopt;
      continue;
    }
    if (v.tag() != static_cast<uint8_t>(nodes_[primary_node_].tag)) return std::nullopt;
    const ScalarView key = v.scalar();
    if (!record_takes_scalar(key)) return std::nullopt;
    size += record_scalar_size(key);
    // The key counts as a value too, although the record's own value count leaves it out.
    ++count;
  }
  // An entry left over is a field the layout does not have.
  if (c.next()) return std::nullopt;
  // A record the open could not read back is never written.
  if (count > record_value_budget(size)) return std::nullopt;
  return size;
}

// Call only after `record_size` has accepted the same row, with room at `out` for the size it
// gave. Returns the position after the last byte written.
uint8_t* RecordTranscoder::write_record(const StoredRow& row, uint8_t* out) const {
  // The row's values by their place in the record (the key first), from its entries in name
  // order, which its measure checked against the layout's.
  constexpr size_t kInline = 32;
  const size_t n = 1 + value_nodes_.size();
  const uint8_t* inline_at[kInline];
  std::vector<const uint8_t*> more(n > kInline ? n : 0);
  const uint8_t** at = n > kInline ? more.data() : inline_at;
  ItemCursor c = row.entries();
  for (const Entry& e : entries_) {
    // The step itself is needed to reach the next entry; its result tells nothing new, as the
    // measure found one entry for each of the layout's.
    ignore_result(c.next());
    // Place 0 is the key's, which shifts the values by one: value i stands at 1 + i.
    at[e.value == kKey ? 0 : 1 + e.value] = c.value().at_;
  }
  uint8_t* p = put_little_endian(out, kRecordTagPositional);
  p = put_little_endian(p, collection_id_);
  p = put_little_endian(p, schema_version_);
  *p++ = static_cast<uint8_t>(RecordOp::Insert);
  // The op byte before this is Insert for every row: `transcode` accepts any op but Delete and
  // does not keep it in the stored row.
  p = put_record_scalar(p, ValueView(at[0]).scalar());
  p = put_little_endian(p, static_cast<uint32_t>(value_nodes_.size()));
  for (size_t i = 0; i < value_nodes_.size(); ++i)
    p = put_stored(p, ValueView(at[1 + i]), value_nodes_[i]);
  return p;
}

}  // namespace tarnwick
