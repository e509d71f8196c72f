/*
 * Decodes the pages of one column chunk into flat lists of repetition levels, definition levels
 * and values. DecodeColumnChunk walks the pages in order, and a ChunkDecoder carries the
 * dictionary from its page to the data pages that index it. For a data page the levels come first,
 * because the number of values to decode is the number of entries at the highest definition level.
 * Sizes declared in headers are checked against a shared budget before the memory they ask for is
 * used.
 */
#include "platform/parquet/column_chunk.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "platform/parquet/encoding.h"

namespace vexmor::parquet {
namespace {

Error UnsupportedEncoding(Encoding e) { return Unsupported(fmt::format("encoding {}", EncodingName(e))); }

// Levels of a v1 page: a four-byte length, then the hybrid runs.
Error LengthPrefixedLevels(std::string_view* data, int16_t max_level, size_t count, std::vector<uint32_t>* out) {
  if (data->size() < 4) return Corrupt("truncated level length");
  uint32_t n;
  // memcpy, because the length can stand at any alignment within the page.
  std::memcpy(&n, data->data(), 4);
  // Subtracts from the size, known to be at least 4, instead of adding to n: 4 + n is a 32-bit sum
  // and would wrap to 3 for n = 4294967295.
  if (n > data->size() - 4) return Corrupt("levels longer than the page");
  if (Error err = DecodeHybrid(data->substr(4, n), BitWidth(max_level), count, max_level, out)) return err;
  // Moves the caller's view past this section, so the next levels or the values start at its
  // front.
  data->remove_prefix(4 + n);
  return {};
}

// Serves a single chunk, since the dictionary belongs to it. Column, budget and output are
// borrowed and must outlive the decoder; pages append to the output.
class ChunkDecoder {
 public:
  ChunkDecoder(const Column& column, ReadBudget* budget, ColumnValues* out)
      : column_(column), budget_(budget), out_(out) {}

  Error Dictionary(const DictionaryPageHeader& h, std::string_view data) {
    if (have_dictionary_) return Corrupt("second dictionary page");
    if (h.encoding != Encoding::kPlain && h.encoding != Encoding::kPlainDictionary)
      return UnsupportedEncoding(h.encoding);
    // Must come before the cast below, which would turn a negative count into a huge one.
    if (h.num_values < 0) return Corrupt("negative dictionary size");
    // Charged before decoding, so a large declared count is refused before entries are built for
    // it.
    if (Error err = ChargeValues(static_cast<size_t>(h.num_values), 0)) return err;
    size_t used = 0;
    have_dictionary_ = true;
    if (Error err =
            DecodePlain(*column_.Leaf().type, column_.Leaf().type_length, data, h.num_values, &dictionary_, &used)) {
      return err;
    }
    for (const Value& v : dictionary_) {
      const auto* bytes = v.As<std::string>();
      // Each entry's payload size is kept so that index pages can be charged by a sum, without
      // looking at the values again. Types without a byte array count as 0.
      dictionary_bytes_.push_back(bytes != nullptr ? bytes->size() : 0);
    }
    return {};
  }

  // Levels are decoded by the caller; data holds the values.
  Error Values(Encoding encoding, std::string_view data, size_t count) {
    // The payload of plain values comes out of the page, charged with it; dictionary indexes copy
    // their entries, charged below.
    if (Error err = ChargeValues(count, 0)) return err;
    // The page's values at once (charged just above), growing the chunk's vector geometrically.
    if (std::vector<Value>& v = out_->values; v.capacity() - v.size() < count) {
      // Reserving the exact need for each page would reallocate and move everything on every page.
      // With 100 values in a full vector, 10 more reserve 200 and 500 more reserve 600.
      v.reserve(std::max(v.size() + count, 2 * v.capacity()));
    }
    const Node& leaf = column_.Leaf();
    switch (encoding) {
      case Encoding::kPlain: {
        size_t used = 0;
        return DecodePlain(*leaf.type, leaf.type_length, data, count, &out_->values, &used);
      }
      case Encoding::kPlainDictionary:
      case Encoding::kRleDictionary: {
        // A page of nulls has no values and may lack both the dictionary and the width byte, so
        // this comes before those checks.
        if (count == 0) return {};
        // An empty dictionary would also make size() - 1 below wrap and admit every index.
        if (!have_dictionary_ || dictionary_.empty()) return Corrupt("dictionary indexes without a dictionary");
        if (data.empty()) return Corrupt("missing index bit width");
        // Read as unsigned, so a byte of 128 or more does not become a negative width.
        int width = static_cast<uint8_t>(data[0]);
        // The last dictionary position is passed as the largest index allowed; the loops below
        // index without a check of their own and depend on that limit. They also take scratch_ to
        // hold this page's indexes alone.
        if (Error err =
                DecodeHybrid(data.substr(1), width, count, static_cast<uint32_t>(dictionary_.size() - 1), &scratch_)) {
          return err;
        }
        size_t copied = 0;
        // A few bytes of runs can repeat a long entry many times: a 1,000-byte string used a
        // million times copies 1,000,000,000 bytes. The sum is therefore charged before the first
        // copy.
        for (uint32_t i : scratch_) copied += dictionary_bytes_[i];
        if (Error err = ChargeValues(0, copied)) return err;
        for (uint32_t i : scratch_) out_->values.push_back(dictionary_[i]);
        return {};
      }
      case Encoding::kRle: {
        // For values this encoding is accepted just for booleans, laid out like v1 levels with a
        // maximum of 1: a length, then one-bit runs.
        if (*leaf.type != PhysicalType::kBoolean) return UnsupportedEncoding(encoding);
        std::vector<uint32_t> levels;
        if (Error err = LengthPrefixedLevels(&data, 1, count, &levels)) return err;
        // Built in place: moving a temporary bool Value makes GCC 12 at -O3 warn about the
        // variant's unused string and vector members.
        for (uint32_t b : levels) out_->values.emplace_back().data.emplace<bool>(b != 0);
        return {};
      }
      default: return UnsupportedEncoding(encoding);
    }
  }

  // A page's decompressed bytes and the levels of the entries it declares.
  Error Charge(size_t bytes, int64_t entries) {
    // A limit on the single page, apart from the total budget; callers charge before they
    // decompress.
    if (bytes > budget_->max_page_bytes) return Corrupt(fmt::format("page of {} bytes", bytes));
    if (entries < 0) return Corrupt("negative value count");
    // Two levels per entry, one repetition and one definition, even for a column whose maximum is
    // 0, because zeros are stored for it all the same.
    return Take(bytes, static_cast<uint64_t>(entries), 2 * sizeof(Level));
  }

  // count values and the bytes they copy.
  Error ChargeValues(size_t count, size_t payload) { return Take(payload, count, sizeof(Value)); }

  // Takes bytes + count * each from the budget, refusing what would overflow it.
  Error Take(uint64_t bytes, uint64_t count, uint64_t each) {
    // Compares by division because the product could overflow, and the first test keeps the
    // subtraction from wrapping. With 100 bytes left, bytes = 40 and each = 8, up to 60 / 8 = 7
    // values fit; 8 are refused. A refusal leaves the budget as it was.
    if (bytes > budget_->bytes_left || count > (budget_->bytes_left - bytes) / each) {
      return Corrupt("row group needs more memory than the reader allows");
    }
    // Nothing here gives bytes back, so the budget bounds the sum of all charges, not the peak in
    // use.
    budget_->bytes_left -= bytes + count * each;
    return {};
  }

  // A v1 page: each kind of level at the front of data with its length; data is left at the values.
  // Returns how many entries carry a value.
  Result<size_t> LevelsV1(std::string_view* data, size_t count) {
    // Both functions advance the same view, so the repetition levels must be read first, as Levels
    // does.
    return Levels(
        count, [&](int16_t max, std::vector<uint32_t>* dst) { return LengthPrefixedLevels(data, max, count, dst); },
        [&](int16_t max, std::vector<uint32_t>* dst) { return LengthPrefixedLevels(data, max, count, dst); });
  }

  // A v2 page: the levels in sections of their own, without lengths.
  Result<size_t> LevelsV2(std::string_view rep, std::string_view def, size_t count) {
    return Levels(
        count,
        [&](int16_t max, std::vector<uint32_t>* dst) { return DecodeHybrid(rep, BitWidth(max), count, max, dst); },
        [&](int16_t max, std::vector<uint32_t>* dst) { return DecodeHybrid(def, BitWidth(max), count, max, dst); });
  }

  // Appends one repetition and one definition level per entry, keeping the two lists equally long,
  // and counts the entries that have a value. The page versions differ only in the two decode
  // functions they pass in.
  template <typename RepFn, typename DefFn>
  Result<size_t> Levels(size_t count, RepFn rep, DefFn def) {
    auto append = [&](int16_t max, auto& decode, std::vector<Level>* dst) -> Error {
      if (max == 0) {
        // A maximum of 0 means the page stores no such levels; they are filled in as zeros and the
        // decode function is not called.
        dst->insert(dst->end(), count, 0);
        return {};
      }
      if (Error err = decode(max, &levels_)) return err;
      dst->insert(dst->end(), levels_.begin(), levels_.end());
      return {};
    };
    if (Error err = append(column_.max_rep, rep, &out_->rep)) return Fail(err);
    // The list already holds the levels of earlier pages; counting starts at this page's first.
    size_t first = out_->def.size();
    if (Error err = append(column_.max_def, def, &out_->def)) return Fail(err);
    size_t present = 0;
    // A lower definition level marks a null or an empty list, which has no stored value. For a
    // maximum of 1 and levels 1, 0, 1 the result is 2; for a maximum of 0 every entry counts.
    for (size_t i = first; i < out_->def.size(); ++i) present += out_->def[i] == static_cast<Level>(column_.max_def);
    return present;
  }

 private:
  const Column& column_;
  ReadBudget* budget_;
  ColumnValues* out_;
  std::vector<Value> dictionary_;
  std::vector<size_t> dictionary_bytes_;  // of each dictionary entry's byte array
  // Kept apart from dictionary_, since a dictionary page may be empty and a second one must still
  // be refused.
  bool have_dictionary_ = false;
  std::vector<uint32_t> scratch_;
  // Holds one page's levels as decoded, before they are narrowed to Level; a member so that its
  // capacity is reused.
  std::vector<uint32_t> levels_;
};

}  // namespace

// Appends to out, which may hold part of the chunk when an error is returned.
Error DecodeColumnChunk(const Column& column, Codec codec, std::string_view chunk, ReadBudget* budget,
                        ColumnValues* out) {
  ChunkDecoder d(column, budget, out);
  while (!chunk.empty()) {
    size_t header_size = 0;
    auto h = DecodePageHeader(chunk, &header_size);
    if (!h) return h.error();
    chunk.remove_prefix(header_size);
    if (h->compressed_page_size < 0 || h->uncompressed_page_size < 0) return Corrupt("negative page size");
    // Needed because substr would silently shorten the page instead of failing.
    if (static_cast<size_t>(h->compressed_page_size) > chunk.size())
      return Corrupt("page longer than its column chunk");
    std::string_view body = chunk.substr(0, h->compressed_page_size);
    // Steps over the page before looking at its type, so that skipped kinds are passed over too.
    chunk.remove_prefix(h->compressed_page_size);
    auto usize = static_cast<size_t>(h->uncompressed_page_size);

    if (h->type == PageType::kDictionaryPage) {
      if (!h->dictionary_page) return Corrupt("dictionary page without its header");
      if (Error err = d.Charge(usize, h->dictionary_page->num_values)) return err;
      auto page = Decompress(codec, body, usize);
      if (!page) return page.error();
      if (Error err = d.Dictionary(*h->dictionary_page, *page)) return err;
    } else if (h->type == PageType::kDataPage) {
      if (!h->data_page) return Corrupt("data page without its header");
      const auto& dp = *h->data_page;
      if (Error err = d.Charge(usize, dp.num_values)) return err;
      for (auto e : {dp.definition_level_encoding, dp.repetition_level_encoding}) {
        // A column with both maxima at 0 stores no levels, so the encodings its header names don't
        // matter.
        if (e != Encoding::kRle && (column.max_def > 0 || column.max_rep > 0)) return UnsupportedEncoding(e);
      }
      auto page = Decompress(codec, body, usize);
      if (!page) return page.error();
      // A view into the decompressed page, which has to stay alive until Values has copied from
      // it.
      std::string_view data = *page;
      // The count can be converted to size_t because Charge has refused negative ones.
      auto present = d.LevelsV1(&data, dp.num_values);
      if (!present) return present.error();
      if (Error err = d.Values(dp.encoding, data, *present)) return err;
    } else if (h->type == PageType::kDataPageV2) {
      if (!h->data_page_v2) return Corrupt("data page v2 without its header");
      const auto& dp = *h->data_page_v2;
      if (Error err = d.Charge(usize, dp.num_values)) return err;
      if (dp.repetition_levels_byte_length < 0 || dp.definition_levels_byte_length < 0) {
        return Corrupt("negative level length");
      }
      // Added as size_t, as two large int lengths could overflow.
      size_t levels = static_cast<size_t>(dp.repetition_levels_byte_length) + dp.definition_levels_byte_length;
      // The first bound keeps the sections inside the stored bytes, the second keeps usize -
      // levels below from wrapping.
      if (levels > body.size() || levels > usize) return Corrupt("levels longer than the page");
      auto rep = body.substr(0, dp.repetition_levels_byte_length);
      auto def = body.substr(dp.repetition_levels_byte_length, dp.definition_levels_byte_length);
      std::string values;
      if (dp.is_compressed) {
        // In a v2 page the levels stay uncompressed in front and count towards both sizes: with
        // usize 100 and 30 bytes of levels, the rest must decompress to 70.
        auto v = Decompress(codec, body.substr(levels), usize - levels);
        if (!v) return v.error();
        values = std::move(*v);
      } else {
        if (body.size() != usize) return Corrupt("uncompressed page size differs from its data");
        values.assign(body.substr(levels));
      }
      auto present = d.LevelsV2(rep, def, dp.num_values);
      if (!present) return present.error();
      if (Error err = d.Values(dp.encoding, values, *present)) return err;
    }
    // Index pages and pages of kinds to come carry no values: skipped.
  }
  return {};
}

}  // namespace vexmor::parquet
