#include "proto/yaml_writer.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include <yaml.h>

#include "proto/yaml_events.hpp"
#include "proto/yaml_scalar.hpp"

namespace corvanta::proto::yaml {

struct Writer::Impl {
    yaml_emitter_t emitter;
    std::string out;
    std::optional<base::Error> failure;

    static int write_handler(void* data, unsigned char* buffer, size_t size) {
        static_cast<Impl*>(data)->out.append(reinterpret_cast<const char*>(buffer), size);
        return 1;
    }

    Impl() {
        yaml_emitter_initialize(&emitter);
        yaml_emitter_set_output(&emitter, &Impl::write_handler, this);
        yaml_emitter_set_unicode(&emitter, 1);
        // No line folding: long texts stay on one line.
        yaml_emitter_set_width(&emitter, -1);
        yaml_emitter_set_indent(&emitter, 2);
    }
    ~Impl() { yaml_emitter_delete(&emitter); }

    // Hands an initialised event to the emitter (which takes it over).
    void emit(yaml_event_t& ev, int initialised) {
        if (failure) {
            if (initialised) yaml_event_delete(&ev);
            return;
        }
        if (!initialised) {
            failure = base::Error("YAML writer: cannot build the event");
            return;
        }
        if (!yaml_emitter_emit(&emitter, &ev)) {
            failure = base::Error(std::string("YAML writer: ") +
                                  (emitter.problem ? emitter.problem : "emitter failed"));
        }
    }

    void scalar(std::string_view v, yaml_scalar_style_t style, const std::string& tag = {}) {
        yaml_event_t ev;
        const int implicit = tag.empty() ? 1 : 0;
        int ok = yaml_scalar_event_initialize(&ev, nullptr, tag_of(tag),
                                              reinterpret_cast<const yaml_char_t*>(v.data()),
                                              static_cast<int>(v.size()), implicit, implicit, style);
        emit(ev, ok);
    }

    static yaml_char_t* tag_of(const std::string& tag) {
        return tag.empty() ? nullptr : reinterpret_cast<yaml_char_t*>(const_cast<char*>(tag.c_str()));
    }
};

namespace {

// libyaml writes a block sequence that is a mapping's value at its key's own
// column ("rules:\n- name: a"). Each such sequence is moved two columns to
// the right here, with every line inside it: the text is read back for the
// places of its nodes. Every scalar the writer makes stays on one line
// (line breaks go double-quoted, as escapes, and lines are never folded), so
// a node's lines are exactly those from its first event's line to its last
// one's, and moving them all keeps what they say.
std::string indent_sequences_under_keys(std::string text) {
    auto doc = Document::parse(text);
    if (!doc) return text;
    const auto& ev = doc->events();
    // Where each line starts, by 1-based line number.
    std::vector<std::size_t> line_at{0, 0};
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1))
        line_at.push_back(at + 1);
    // A block sequence whose "-" stands first on its line: not one after a
    // long key's "? key" and ": " (that line must not move).
    const auto first_on_its_line = [&](const Mark& m) {
        if (m.line >= line_at.size()) return false;
        const std::size_t from = line_at[m.line];
        return text.find_first_not_of(' ', from) == from + (m.column - 1);
    };
    // Columns each line moves by, by 1-based line number.
    std::vector<std::size_t> shift;
    for (std::size_t i = 0; i < ev.size(); ++i) {
        if (ev[i].kind != EventKind::MappingStart) continue;
        for (std::size_t key = i + 1; key < ev.size() && ev[key].kind != EventKind::MappingEnd;) {
            const std::size_t value = ev[key].end;
            const std::size_t next = ev[value].end;
            const Event& k = ev[key];
            const Event& v = ev[value];
            if (k.kind == EventKind::Scalar && v.kind == EventKind::SequenceStart && !v.flow &&
                v.mark.line > k.mark.line && v.mark.column == k.mark.column && first_on_its_line(v.mark)) {
                // The end of a block collection is marked where the next
                // token starts: only scalars and starts say where a node is.
                std::size_t last = v.mark.line;
                for (std::size_t inner = value + 1; inner < v.end; ++inner) {
                    const EventKind kind = ev[inner].kind;
                    if (kind != EventKind::SequenceEnd && kind != EventKind::MappingEnd)
                        last = std::max(last, ev[inner].mark.line);
                }
                if (shift.size() <= last) shift.resize(last + 1, 0);
                for (std::size_t line = v.mark.line; line <= last; ++line) shift[line] += 2;
            }
            key = next;
        }
    }
    if (shift.empty()) return text;
    std::string out;
    out.reserve(text.size() + text.size() / 4);
    std::size_t line = 1;
    for (std::size_t at = 0; at < text.size(); ++line) {
        const std::size_t eol = text.find('\n', at);
        const std::size_t stop = eol == std::string::npos ? text.size() : eol + 1;
        if (line < shift.size()) out.append(shift[line], ' ');
        out.append(text, at, stop - at);
        at = stop;
    }
    return out;
}

}  // namespace

Writer::Writer() : impl_(std::make_unique<Impl>()) {
    yaml_event_t ev;
    impl_->emit(ev, yaml_stream_start_event_initialize(&ev, YAML_UTF8_ENCODING));
    impl_->emit(ev, yaml_document_start_event_initialize(&ev, nullptr, nullptr, nullptr, 1));
}

Writer::~Writer() = default;

void Writer::begin_mapping() {
    yaml_event_t ev;
    impl_->emit(ev, yaml_mapping_start_event_initialize(&ev, nullptr, nullptr, 1, YAML_BLOCK_MAPPING_STYLE));
}

void Writer::end_mapping() {
    yaml_event_t ev;
    impl_->emit(ev, yaml_mapping_end_event_initialize(&ev));
}

void Writer::begin_sequence() {
    yaml_event_t ev;
    impl_->emit(ev, yaml_sequence_start_event_initialize(&ev, nullptr, nullptr, 1, YAML_BLOCK_SEQUENCE_STYLE));
}

void Writer::end_sequence() {
    yaml_event_t ev;
    impl_->emit(ev, yaml_sequence_end_event_initialize(&ev));
}

void Writer::key(std::string_view name) { impl_->scalar(name, YAML_PLAIN_SCALAR_STYLE); }

void Writer::text(std::string_view value) {
    yaml_scalar_style_t style = YAML_ANY_SCALAR_STYLE;
    if (plain_is_ambiguous(value) || needs_double_quotes(value)) style = YAML_DOUBLE_QUOTED_SCALAR_STYLE;
    impl_->scalar(value, style);
}

void Writer::plain(std::string_view value) { impl_->scalar(value, YAML_PLAIN_SCALAR_STYLE); }

void Writer::node(const YamlNode& value, bool may_stand_empty) {
    if (value.kind == YamlNode::Kind::scalar) {
        // The emitter quotes a plain scalar that syntax does not allow plain,
        // an empty one too: '' would turn a null into a text.
        if (value.plain && value.tag.empty() && value.text.empty() && !may_stand_empty) {
            impl_->scalar("~", YAML_PLAIN_SCALAR_STYLE, value.tag);
            return;
        }
        yaml_scalar_style_t style = value.plain ? YAML_PLAIN_SCALAR_STYLE : YAML_SINGLE_QUOTED_SCALAR_STYLE;
        if (needs_double_quotes(value.text)) style = YAML_DOUBLE_QUOTED_SCALAR_STYLE;
        impl_->scalar(value.text, style, value.tag);
        return;
    }
    const bool sequence = value.kind == YamlNode::Kind::sequence;
    const int implicit = value.tag.empty() ? 1 : 0;
    yaml_event_t ev;
    if (sequence) {
        const auto style = value.flow ? YAML_FLOW_SEQUENCE_STYLE : YAML_BLOCK_SEQUENCE_STYLE;
        impl_->emit(ev, yaml_sequence_start_event_initialize(&ev, nullptr, Impl::tag_of(value.tag), implicit, style));
    } else {
        const auto style = value.flow ? YAML_FLOW_MAPPING_STYLE : YAML_BLOCK_MAPPING_STYLE;
        impl_->emit(ev, yaml_mapping_start_event_initialize(&ev, nullptr, Impl::tag_of(value.tag), implicit, style));
    }
    for (std::size_t i = 0; i < value.items.size(); ++i) {
        const bool key = !sequence && i % 2 == 0;
        node(value.items[i], !value.flow && !key);
    }
    if (sequence)
        end_sequence();
    else
        end_mapping();
}

base::Result<std::string> Writer::finish() {
    yaml_event_t ev;
    impl_->emit(ev, yaml_document_end_event_initialize(&ev, 1));
    impl_->emit(ev, yaml_stream_end_event_initialize(&ev));
    if (!impl_->failure && !yaml_emitter_flush(&impl_->emitter))
        impl_->failure = base::Error("YAML writer: cannot flush the output");
    if (impl_->failure) return *impl_->failure;
    return indent_sequences_under_keys(std::move(impl_->out));
}

}  // namespace corvanta::proto::yaml
