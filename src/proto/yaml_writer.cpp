#include "proto/yaml_writer.hpp"

#include <optional>

#include <yaml.h>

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

    void scalar(std::string_view v, yaml_scalar_style_t style) {
        yaml_event_t ev;
        int ok = yaml_scalar_event_initialize(&ev, nullptr, nullptr,
                                              reinterpret_cast<const yaml_char_t*>(v.data()),
                                              static_cast<int>(v.size()), 1, 1, style);
        emit(ev, ok);
    }
};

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

base::Result<std::string> Writer::finish() {
    yaml_event_t ev;
    impl_->emit(ev, yaml_document_end_event_initialize(&ev, 1));
    impl_->emit(ev, yaml_stream_end_event_initialize(&ev));
    if (!impl_->failure && !yaml_emitter_flush(&impl_->emitter))
        impl_->failure = base::Error("YAML writer: cannot flush the output");
    if (impl_->failure) return *impl_->failure;
    return std::move(impl_->out);
}

}  // namespace corvanta::proto::yaml
