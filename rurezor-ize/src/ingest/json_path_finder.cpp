/*
 * Matches parse events against the path in one forward pass. `candidate` decides whether a
 * starting value lies on the path, `deliver` stores an outcome in the container that looked for
 * it, and `end` hands that outcome one container up until it reaches `root_`. `chain_[k]` is the
 * open container in which `segments_[k]` is looked up, and `depth_` tells its direct children from
 * deeper values. A path miss does not stop the parse, so syntax faults later in the document still
 * surface.
 */
#include "ingest/json_path_finder.hpp"

#include <utility>

namespace rurezor::ingest {

std::string expected_kind(const Segment& segment, std::string_view found) {
  return fmt::format("expected {}, found {}", segment.index ? "array" : "object", found);
}

bool PathFinder::string(std::string& v) {
  if (building_) return builder_->string(v);
  const auto j = candidate();
  if (!j) return true;
  if (*j == segments_.size()) {
    deliver(*j, Reached::value_of(Json(std::move(v))));
  } else {
    deliver(*j, Reached::through_string(*j, std::move(v)));
  }
  return true;
}

bool PathFinder::key(std::string& k) {
  if (building_) return builder_->key(k);
  // Keys of nested containers off the path are passed over, because `depth_` is then greater than
  // the level's depth.
  if (!chain_.empty() && chain_.back().depth == depth_ && !chain_.back().array)
    chain_.back().key_matches = k == segments_[chain_.size() - 1].text;
  return true;
}

bool PathFinder::parse_error(std::size_t, const std::string&,
                             const nlohmann::detail::exception& ex) {
  if (fault_.empty()) {
    std::string what = ex.what();
    // The library prefixes its texts with a bracketed id; the rest is the description.
    if (const auto close = what.find("] "); what.starts_with("[") && close != std::string::npos)
      what.erase(0, close + 2);
    fault_ = std::move(what);
  }
  return false;
}

std::optional<std::size_t> PathFinder::candidate() {
  if (!root_started_) {
    root_started_ = true;
    return 0;
  }
  if (chain_.empty() || final_depth_ != 0) return std::nullopt;
  Level& level = chain_.back();
  if (level.depth != depth_) return std::nullopt;
  const std::size_t k = chain_.size() - 1;
  if (level.array) {
    // Elements after the wanted one are still counted, so that index 5 in an array of three is
    // reported with length 3.
    const std::uint64_t i = level.count++;
    if (i != *segments_[k].index) return std::nullopt;
  } else if (!std::exchange(level.key_matches, false)) {
    return std::nullopt;
  }
  return k + 1;
}

void PathFinder::deliver(std::size_t j, Reached reached) {
  if (j == 0) {
    root_ = std::move(reached);
  } else {
    chain_[j - 1].found = std::move(reached);
  }
}

bool PathFinder::forward_scalar(Json value) {
  switch (value.type()) {
    case Json::value_t::null:
      return builder_->null();
    case Json::value_t::boolean:
      return builder_->boolean(value.get<bool>());
    case Json::value_t::number_integer:
      return builder_->number_integer(value.get<Json::number_integer_t>());
    case Json::value_t::number_unsigned:
      return builder_->number_unsigned(value.get<Json::number_unsigned_t>());
    // Floats and strings are forwarded by their own handlers and do not come here.
    default:
      return true;
  }
}

bool PathFinder::start(bool array, std::size_t n) {
  if (depth_ + 1 > schema::kMaxJsonDepth) {
    fault_ = fmt::format("nesting deeper than {} levels", schema::kMaxJsonDepth);
    return false;
  }
  if (building_) {
    ++depth_;
    return array ? builder_->start_array(n) : builder_->start_object(n);
  }
  // Asked before `depth_` grows, because the new container is itself a child at its parent's
  // depth.
  const auto j = candidate();
  ++depth_;
  if (!j) return true;
  if (*j == segments_.size()) {
    final_depth_ = depth_;
    // In `{"a":[1]}` with path `a`, 6 bytes are taken at the `[`, so the array begins at 5; at the
    // `]` 8 are taken, giving the range [5, 8).
    if (array) {
      // The parser has just taken the "[".
      final_begin_ = stream_.taken() - 1;
    } else {
      building_ = true;
      final_value_ = Json();
      builder_.emplace(final_value_);
      return builder_->start_object(n);
    }
    return true;
  }
  const Segment& segment = segments_[*j];
  if (segment.index.has_value() != array) {
    // The container is not added to `chain_`, so everything inside it counts as off the path.
    deliver(*j, Reached::fault(*j, expected_kind(segment, array ? "array" : "object")));
    return true;
  }
  chain_.push_back(Level(depth_, array));
  return true;
}

bool PathFinder::end(bool array) {
  const std::size_t depth = depth_--;
  if (building_) {
    const bool ok = array ? builder_->end_array() : builder_->end_object();
    if (depth == final_depth_) {
      building_ = false;
      final_depth_ = 0;
      builder_.reset();
      deliver(segments_.size(), Reached::value_of(std::move(final_value_)));
    }
    return ok;
  }
  if (final_depth_ != 0) {
    if (depth == final_depth_) {
      final_depth_ = 0;
      deliver(segments_.size(), Reached::array(final_begin_, stream_.taken()));
    }
    return true;
  }
  if (chain_.empty() || chain_.back().depth != depth) return true;
  Level level = std::move(chain_.back());
  chain_.pop_back();
  // After the pop, the size is the closed container's own place on the path, so its outcome goes
  // to the container before it, or to `root_` when it is 0.
  const std::size_t k = chain_.size();
  if (level.found) {
    deliver(k, std::move(*level.found));
  } else {
    const Segment& segment = segments_[k];
    deliver(k, Reached::fault(k, level.array ? fmt::format("array index {} out of bounds "
                                                           "(length {})",
                                                           *segment.index, level.count)
                                             : std::string("key not found in object")));
  }
  return true;
}

}  // namespace rurezor::ingest
