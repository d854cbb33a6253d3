#include "transcript_render.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "common/unicode_trim.h"
#include "json/record.h"

namespace vestral::kernel {
namespace {

constexpr std::string_view kJson = "application/json";

// "HH:MM:SS" and the milliseconds after `separator` (',' for SubRip, '.' for WebVTT).
std::string subtitle_ms_time(unsigned long long ms, char separator) {
    return fmt::format("{:02}:{:02}:{:02}{}{:03}", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, separator, ms % 1000);
}

// A cue's text as its format can carry it: a blank line would end the cue, and "-->" reads as
// a timing line; WebVTT text is markup, so '&', '<' and '>' are written as entities. Line breaks
// inside the text are kept. The front end's subtitle export writes texts the same way.
std::string cue_text(std::string_view text, bool webvtt) {
    std::string out, line;
    auto end_line = [&] {
        if (!trim_unicode_whitespace(line).empty()) out += (out.empty() ? "" : "\n") + line;
        line.clear();
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            end_line();
        } else if (webvtt && c == '&') {
            line += "&amp;";
        } else if (webvtt && c == '<') {
            line += "&lt;";
        } else if (webvtt && c == '>') {
            line += "&gt;";
        } else if (c == '>' && line.ends_with("--")) {
            while (line.ends_with("--")) line.pop_back();
            line += '>';
        } else {
            line += c;
        }
    }
    end_line();
    return out;
}

// The transcript's own cues when its timeline is reliable, else one per segment: either way in
// order, none ending before it starts and none without text or time. Blocks are separated by a
// blank line and the last ends with a single newline.
std::string cues(const FinishedTranscript& t, char separator, bool numbered) {
    const std::vector<SubtitleCue> rows = t.subtitle_cues.empty() ? segment_cues(t.segments, t.duration_seconds) : t.subtitle_cues;
    std::string out;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const SubtitleCue& cue = rows[i];
        if (i > 0) out += '\n';
        if (numbered) out += fmt::format("{}\n", i + 1);
        out += fmt::format("{} --> {}\n{}\n", subtitle_ms_time(static_cast<unsigned long long>(cue.start_ms), separator),
                           subtitle_ms_time(static_cast<unsigned long long>(cue.end_ms), separator), cue_text(cue.text, !numbered));
    }
    return out;
}

void write_unnamed_speaker(json::Writer& w, const diarization::UnnamedSpeaker& u) {
    w.begin_object();
    w.key("label");
    w.string(u.label);
    w.key("reason");
    w.string(u.reason);
    if (u.seconds) {
        w.key("seconds");
        w.f64(*u.seconds);
    }
    if (u.required_continuous_seconds) {
        w.key("required_continuous_seconds");
        w.f64(*u.required_continuous_seconds);
    }
    if (u.library_empty) {
        w.key("library_empty");
        w.boolean(*u.library_empty);
    }
    w.end_object();
}

std::string verbose_json(const FinishedTranscript& t) {
    json::Writer w;
    w.begin_object();
    w.key("task");
    w.string("transcribe");
    w.key("language");
    if (t.language) {
        w.string(*t.language);
    } else {
        w.null();
    }
    w.key("duration");
    w.f32(t.duration_seconds);
    w.key("text");
    w.string(t.text);
    w.key("segments");
    json::Codec<std::vector<config::Segment>>::write(w, t.segments);
    // OpenAI's clients read word timings from a list of their own; the segments keep theirs.
    if (std::any_of(t.segments.begin(), t.segments.end(), [](const config::Segment& s) { return !s.words.empty(); })) {
        w.key("words");
        w.begin_array();
        for (const config::Segment& s : t.segments) {
            for (const config::WordTimestamp& word : s.words) json::Codec<config::WordTimestamp>::write(w, word);
        }
        w.end_array();
    }
    if (!t.subtitle_cues.empty()) {
        w.key("subtitle_cues");
        w.begin_array();
        for (const SubtitleCue& cue : t.subtitle_cues) write_cue(w, cue);
        w.end_array();
    }
    if (t.timeline_quality) {
        w.key("timeline_quality");
        json::Codec<history::TimelineQuality>::write(w, *t.timeline_quality);
    }
    if (t.timeline_degraded_reason) {
        w.key("timeline_degraded_reason");
        w.string(*t.timeline_degraded_reason);
    }
    if (t.diarized) {
        w.key("unnamed_speakers");
        w.begin_array();
        for (const auto& u : t.unnamed_speakers) write_unnamed_speaker(w, u);
        w.end_array();
    }
    w.end_object();
    return w.take();
}

// The name a segment's speaker is shown by, as the front end picks it: the person's recorded
// label, else the speaker's.
std::optional<std::string_view> speaker_name(const config::Segment& s) {
    for (const auto* label : {&s.speaker_snapshot_label, &s.speaker_label, &s.speaker}) {
        if (*label && !trim_unicode_whitespace(**label).empty()) return trim_unicode_whitespace(**label);
    }
    return std::nullopt;
}

// As the front end's Markdown export: a paragraph per segment, led by its start in minutes and
// seconds (floored) in backticks and its speaker's name in bold.
std::string markdown(const FinishedTranscript& t) {
    std::string out;
    for (const auto& s : t.segments) {
        if (s.text.empty()) continue;
        if (!out.empty()) out += "\n\n";
        const double whole = std::isfinite(s.start) && s.start > 0 ? std::floor(s.start) : 0.0;
        out += fmt::format("`{:.0f}:{:02.0f}` ", std::floor(whole / 60), std::fmod(whole, 60));
        if (const auto name = speaker_name(s)) out += fmt::format("**{}** ", *name);
        out += s.text;
    }
    return out;
}

}  // namespace

RenderedTranscript render_transcript(const FinishedTranscript& t, config::ResponseFormat format) {
    using F = config::ResponseFormat;
    switch (format) {
        case F::Json: {
            json::Writer w;
            w.begin_object();
            w.key("text");
            w.string(t.text);
            w.end_object();
            return {std::string(kJson), w.take()};
        }
        case F::VerboseJson: return {std::string(kJson), verbose_json(t)};
        case F::Srt: return {"application/x-subrip; charset=utf-8", cues(t, ',', true)};
        case F::Vtt: return {"text/vtt; charset=utf-8", "WEBVTT\n\n" + cues(t, '.', false)};
        case F::Markdown: return {"text/markdown; charset=utf-8", markdown(t)};
        case F::Text: break;
    }
    return {"text/plain; charset=utf-8", t.text};
}

}  // namespace vestral::kernel
