// One YAML document as a flat list of parser events, read with a cursor that
// expands aliases.
//
// The configuration reader needs what a node tree would hide (a plain empty
// scalar versus "~" versus '', quoted versus plain, positions), and it must
// skip values it does not know without walking them. Events in an array give
// both: every node start knows the index past its end, so skipping is a jump,
// and an alias is replayed from the anchored node's events when the reader
// actually descends into it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace corvanta::proto::yaml {

// A place in the document, 1-based as people count lines and columns.
struct Mark {
    std::size_t line = 1;
    std::size_t column = 1;
};

// " at line L column C".
std::string describe(Mark m);

enum class EventKind { Scalar, SequenceStart, SequenceEnd, MappingStart, MappingEnd, Alias };

struct Event {
    EventKind kind = EventKind::Scalar;
    Mark mark;
    std::string value;   // scalar text
    bool plain = false;  // scalar written without quotes
    bool flow = false;   // collection start written in flow style: [a, b], {k: v}
    std::string tag;     // explicit tag as resolved by the parser ("" when none)
    std::size_t end = 0;     // node starts and scalars: index one past the node
    std::size_t target = 0;  // alias: index of the anchored node's first event
    std::size_t bytes = 0;   // node starts and scalars: scalar text inside the node
};

class Document {
public:
    // Parses `text` (UTF-8) as exactly one YAML document. An empty stream, a
    // stream with a second document and nesting deeper than kMaxNesting are
    // errors; syntax errors carry the parser's position.
    static base::Result<Document> parse(std::string_view text);
    // The same, except that a stream without any document (an empty text,
    // or one of comments only) gives a document without events.
    static base::Result<Document> parse_or_empty(std::string_view text);

    // True for the empty stream that parse_or_empty accepts.
    bool empty() const { return events_.empty(); }

    const std::vector<Event>& events() const { return events_; }

private:
    static base::Result<Document> parse_stream(std::string_view text, bool allow_empty);

    std::vector<Event> events_;  // the root node's events
};

// Walks a document's root node. next()/peek() look through aliases; skip()
// passes over a whole node (an alias counts as one node and is not expanded).
class Cursor {
public:
    explicit Cursor(const Document& doc);

    // The event at the current place (aliases expanded). Fails when alias
    // expansion exceeds its budget.
    base::Result<const Event*> peek();
    // Returns the current event and moves past it.
    base::Result<const Event*> next();
    // Moves past the node that starts at the current place.
    void skip();
    // True when the whole root node has been read.
    bool at_end() const;

private:
    void pop_finished();

    struct Frame {
        std::size_t pos;
        std::size_t end;
    };
    const std::vector<Event>* events_;
    std::vector<Frame> frames_;
    std::size_t replayed_ = 0;
    std::size_t replayed_bytes_ = 0;
};

// Events that aliases may replay in one document before reading gives up, so
// that a small file of nested aliases cannot make the reader build a huge
// configuration.
inline constexpr std::size_t kAliasReplayBudget = 1'000'000;
// The same in scalar text: one long scalar aliased many times is few events
// but many bytes.
inline constexpr std::size_t kAliasReplayBytes = 16 * 1024 * 1024;

// Collections nested deeper than this are refused as soon as the parser
// reaches them: no configuration comes near it, and the parser's own work
// grows with the depth for every further token.
inline constexpr std::size_t kMaxNesting = 128;

}  // namespace corvanta::proto::yaml
