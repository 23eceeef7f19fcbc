/*
 * Parses YAML text with libyaml into one flat list of events, then lets a cursor walk that list as
 * if its aliases were written out. The first event of a node records where the node ends and how
 * many scalar bytes it holds, so a node can be skipped or its cost charged without a scan. An
 * alias stays a single event that points at its target. The cursor replays the target through a
 * stack of frames and keeps running totals that limit how far aliases may expand the text.
 */
#include "proto/yaml_events.hpp"

#include <map>
#include <memory>

#include <fmt/format.h>
#include <yaml.h>

namespace corvanta::proto::yaml {
namespace {

// libyaml counts lines and columns from 0; messages show them from 1.
Mark to_mark(const yaml_mark_t& m) { return Mark{m.line + 1, m.column + 1}; }

// Frees the parser on whichever return parse_stream takes. A copy would free the same buffers
// twice, so copying is ruled out.
struct ParserHandle {
    yaml_parser_t p;
    ParserHandle() { yaml_parser_initialize(&p); }
    ~ParserHandle() { yaml_parser_delete(&p); }
    ParserHandle(const ParserHandle&) = delete;
    ParserHandle& operator=(const ParserHandle&) = delete;
};

// Owns one libyaml event. The flag is set only after a successful parse call, so an event that was
// not filled is not deleted.
struct EventHandle {
    yaml_event_t e{};
    bool live = false;
    ~EventHandle() { reset(); }
    void reset() {
        if (live) yaml_event_delete(&e);
        live = false;
    }
};

base::Error parser_error(const yaml_parser_t& p) {
    std::string msg = p.problem ? p.problem : "YAML syntax error";
    if (p.problem) {
        // The scanner and parser report the place of the problem in
        // problem_mark; the reader (encoding errors) only has an offset.
        if (p.error == YAML_READER_ERROR) {
            msg += fmt::format(" at byte {}", p.problem_offset);
        } else {
            msg += describe(to_mark(p.problem_mark));
        }
    }
    // The context tells what was being parsed when the problem arose, with the place where that
    // began.
    if (p.context) msg += fmt::format(" ({}{})", p.context, describe(to_mark(p.context_mark)));
    return base::Error(msg);
}

// Null stays null, so a missing anchor or tag can still be told apart from a present one.
const char* cstr(const yaml_char_t* s) { return s ? reinterpret_cast<const char*>(s) : nullptr; }

}  // namespace

// Starts with a space so that it can be appended directly to a message.
std::string describe(Mark m) { return fmt::format(" at line {} column {}", m.line, m.column); }

base::Result<Document> Document::parse(std::string_view text) { return parse_stream(text, false); }

base::Result<Document> Document::parse_or_empty(std::string_view text) { return parse_stream(text, true); }

base::Result<Document> Document::parse_stream(std::string_view text, bool allow_empty) {
    // libyaml skips a byte order mark only while it detects the encoding
    // itself; the encoding is fixed to UTF-8 here, so drop the mark first.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    ParserHandle parser;
    // libyaml reads from the caller's bytes without copying them, so the text must stay valid
    // until parsing ends; the parser does not outlive this function.
    yaml_parser_set_input_string(&parser.p, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
    yaml_parser_set_encoding(&parser.p, YAML_UTF8_ENCODING);

    Document doc;
    auto& ev = doc.events_;
    // Anchors defined so far: name -> index of the node's first event. A node
    // is entered here only when complete, so an alias inside its own anchored
    // node finds no definition (or an older one) and cannot recurse.
    std::map<std::string, std::size_t> anchors;
    // A collection whose end has not come yet. It is held by index because the event list may move
    // in memory as it grows.
    struct Open {
        std::size_t index;
        std::string anchor;
    };
    std::vector<Open> open;
    int documents = 0;
    // Scalar bytes seen so far; a node's share is the growth while it is open.
    std::size_t scalar_bytes = 0;

    // Until a node closes, its byte field holds the total seen when it began; here that becomes
    // the difference. A node opened at 10 bytes and closed at 25 holds 15. The end index is one
    // past the node's last event. An anchor name used again replaces the earlier one for later
    // aliases.
    auto close_node = [&](std::size_t start, const std::string& anchor) {
        ev[start].end = ev.size();
        ev[start].bytes = scalar_bytes - ev[start].bytes;
        if (!anchor.empty()) anchors[anchor] = start;
    };

    for (;;) {
        // Declared inside the loop so that each event is freed before the next is parsed, also on
        // an early return.
        EventHandle e;
        if (!yaml_parser_parse(&parser.p, &e.e)) return parser_error(parser.p);
        e.live = true;
        const Mark mark = to_mark(e.e.start_mark);
        switch (e.e.type) {
            case YAML_STREAM_START_EVENT:
                break;
            case YAML_STREAM_END_EVENT:
                if (documents == 0 && !allow_empty) return base::Error("the text holds no YAML document");
                return doc;
            case YAML_DOCUMENT_START_EVENT:
                if (documents == 1)
                    return base::Error("a configuration file holds one YAML document; another begins" +
                                       describe(mark));
                ++documents;
                break;
            case YAML_DOCUMENT_END_EVENT:
                break;
            case YAML_ALIAS_EVENT: {
                std::string name = cstr(e.e.data.alias.anchor);
                auto it = anchors.find(name);
                if (it == anchors.end())
                    return base::Error(fmt::format("unknown anchor `{}` referenced{}", name, describe(mark)));
                Event a;
                a.kind = EventKind::Alias;
                a.mark = mark;
                // Only the index is stored, so aliases cost no expansion while parsing.
                a.target = it->second;
                ev.push_back(std::move(a));
                // An alias ends right after itself, so skipping it passes one event.
                ev.back().end = ev.size();
                break;
            }
            case YAML_SCALAR_EVENT: {
                Event s;
                s.kind = EventKind::Scalar;
                s.mark = mark;
                // The length is passed because a scalar may contain a zero byte.
                s.value.assign(cstr(e.e.data.scalar.value), e.e.data.scalar.length);
                s.plain = e.e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
                if (e.e.data.scalar.tag) s.tag = cstr(e.e.data.scalar.tag);
                // Must be taken before this scalar's own size is added, or close_node would count
                // it as 0 bytes.
                s.bytes = scalar_bytes;
                scalar_bytes += s.value.size();
                ev.push_back(std::move(s));
                const char* anchor = cstr(e.e.data.scalar.anchor);
                close_node(ev.size() - 1, anchor ? anchor : "");
                break;
            }
            case YAML_SEQUENCE_START_EVENT:
            case YAML_MAPPING_START_EVENT: {
                bool seq = e.e.type == YAML_SEQUENCE_START_EVENT;
                Event s;
                s.kind = seq ? EventKind::SequenceStart : EventKind::MappingStart;
                s.mark = mark;
                s.flow = seq ? e.e.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE
                             : e.e.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE;
                const yaml_char_t* tag = seq ? e.e.data.sequence_start.tag : e.e.data.mapping_start.tag;
                if (tag) s.tag = cstr(tag);
                const char* anchor = cstr(seq ? e.e.data.sequence_start.anchor : e.e.data.mapping_start.anchor);
                // Exactly kMaxNesting collections may be open at once; the next one to begin is
                // refused.
                if (open.size() >= kMaxNesting)
                    return base::Error(fmt::format("collections nested deeper than {}{}", kMaxNesting, describe(mark)));
                s.bytes = scalar_bytes;
                ev.push_back(std::move(s));
                open.push_back({ev.size() - 1, anchor ? anchor : ""});
                break;
            }
            case YAML_SEQUENCE_END_EVENT:
            case YAML_MAPPING_END_EVENT: {
                Event s;
                s.kind = e.e.type == YAML_SEQUENCE_END_EVENT ? EventKind::SequenceEnd : EventKind::MappingEnd;
                s.mark = mark;
                ev.push_back(std::move(s));
                ev.back().end = ev.size();
                // The parser reports starts and ends in balance, so a collection is open here. Its
                // end event is already in the list, so the range that close_node records includes
                // it.
                Open o = std::move(open.back());
                open.pop_back();
                close_node(o.index, o.anchor);
                break;
            }
            case YAML_NO_EVENT:
                return base::Error("YAML parser stopped unexpectedly");
        }
    }
}

// The cursor points into the document's events, so the document must outlive it. The first frame
// spans the whole list and is never popped, which keeps frames_.back() valid.
Cursor::Cursor(const Document& doc) : events_(&doc.events()) {
    frames_.push_back({0, events_->size()});
}

// A loop is needed because an alias may be the last event of another alias's target, so several
// frames can finish together.
void Cursor::pop_finished() {
    while (frames_.size() > 1 && frames_.back().pos >= frames_.back().end) frames_.pop_back();
}

base::Result<const Event*> Cursor::peek() {
    for (;;) {
        pop_finished();
        Frame& f = frames_.back();
        if (f.pos >= f.end) return base::Error("unexpected end of the YAML document");
        const Event& e = (*events_)[f.pos];
        if (e.kind != EventKind::Alias) return &e;
        // Steps past the alias before entering its target, so that reading resumes after the alias
        // once the target's frame is popped. A second peek then finds the same event instead of
        // entering the target again.
        ++f.pos;
        const Event& target = (*events_)[e.target];
        // The totals grow over the cursor's whole life: a 4-event node aliased three times costs
        // 12. Bytes are counted too because one long scalar is only a single event. Aliases inside
        // the target are charged when they are reached.
        replayed_ += target.end - e.target;
        replayed_bytes_ += target.bytes;
        if (replayed_ > kAliasReplayBudget || replayed_bytes_ > kAliasReplayBytes)
            return base::Error("aliases expand the document too far" + describe(e.mark));
        frames_.push_back({e.target, target.end});
    }
}

base::Result<const Event*> Cursor::next() {
    auto e = peek();
    // After a successful peek the top frame is the one holding the returned event, so advancing
    // that frame consumes it.
    if (e) ++frames_.back().pos;
    return e;
}

void Cursor::skip() {
    pop_finished();
    Frame& f = frames_.back();
    if (f.pos >= f.end) return;
    // Jumps over the whole node at the current place. An alias that peek has not entered is passed
    // without charging the budget; one it has entered is left by jumping to the end of its target.
    f.pos = (*events_)[f.pos].end;
}

bool Cursor::at_end() const {
    // Checks every frame because finished ones may still be on the stack, and this const method
    // cannot pop them.
    for (const Frame& f : frames_)
        if (f.pos < f.end) return false;
    return true;
}

}  // namespace corvanta::proto::yaml
