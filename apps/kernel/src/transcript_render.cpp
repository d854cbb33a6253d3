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

// The text's lines that hold more than white space, without the control characters no reader
// shows (a NUL ends the text for C readers, an ESC drives the terminal the file is printed on).
// Every separator some reader breaks a line at ends one: Python's splitlines takes VT, FF, the
// file, group and record separators and NEL, editors take U+2028 and U+2029. The front end's
// exports read texts the same way.
std::vector<std::string> shown_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::string line;
    auto end_line = [&] {
        if (!trim_unicode_whitespace(line).empty()) lines.push_back(std::move(line));
        line.clear();
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto at = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u; };
        const unsigned c = at(0);
        if (c == '\r' && at(1) == '\n') continue;
        if ((c >= 0x0A && c <= 0x0D) || (c >= 0x1C && c <= 0x1E)) {
            end_line();
        } else if (c == 0xC2 && at(1) == 0x85) {
            end_line();
            ++i;
        } else if (c == 0xE2 && at(1) == 0x80 && (at(2) == 0xA8 || at(2) == 0xA9)) {
            end_line();
            i += 2;
        } else if (c == 0xC2 && at(1) >= 0x80 && at(1) <= 0x9F) {
            ++i;  // a C1 control
        } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
            continue;
        } else {
            line += static_cast<char>(c);
        }
    }
    end_line();
    return lines;
}

// A cue's text as its format can carry it: a blank line would end the cue, and "-->" reads as
// a timing line; WebVTT text is markup, so '&', '<' and '>' are written as entities.
std::string cue_text(std::string_view text, bool webvtt) {
    std::string out;
    for (const std::string& line : shown_lines(text)) {
        if (!out.empty()) out += '\n';
        for (const char c : line) {
            if (webvtt && c == '&') {
                out += "&amp;";
            } else if (webvtt && c == '<') {
                out += "&lt;";
            } else if (webvtt && c == '>') {
                out += "&gt;";
            } else if (c == '>' && out.ends_with("--")) {
                while (out.ends_with("--")) out.pop_back();
                out += '>';
            } else {
                out += c;
            }
        }
    }
    return out;
}

// The text on one line, as a Markdown reader shows a line break inside a paragraph: kept, a
// line of the text could open a heading, a list, a table or a rule.
std::string one_line(std::string_view text) {
    std::string out;
    for (const std::string& line : shown_lines(text)) {
        if (!out.empty()) out += ' ';
        out += trim_unicode_whitespace(line);
    }
    return out;
}

// The transcript's own cues when its timeline is reliable, else one per segment: either way in
// order, none ending before it starts and none without text or time. Blocks are separated by a
// blank line and the last ends with a single newline.
std::string cues(const FinishedTranscript& t, char separator, bool numbered) {
    const std::vector<SubtitleCue> rows = t.subtitle_cues.empty() ? segment_cues(t.segments, t.duration_seconds) : t.subtitle_cues;
    std::string out;
    std::size_t written = 0;
    for (const SubtitleCue& cue : rows) {
        const std::string text = cue_text(cue.text, !numbered);
        if (text.empty()) continue;
        if (written++ > 0) out += '\n';
        if (numbered) out += fmt::format("{}\n", written);
        out += fmt::format("{} --> {}\n{}\n", subtitle_ms_time(static_cast<unsigned long long>(cue.start_ms), separator),
                           subtitle_ms_time(static_cast<unsigned long long>(cue.end_ms), separator), text);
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
// label, else the speaker's; on one line, and empty for none.
std::string speaker_name(const config::Segment& s) {
    for (const auto* label : {&s.speaker_snapshot_label, &s.speaker_label, &s.speaker}) {
        if (*label && !trim_unicode_whitespace(**label).empty()) return one_line(**label);
    }
    return {};
}

// As the front end's Markdown export: a paragraph per segment, led by its start in minutes and
// seconds (floored) in backticks and its speaker's name in bold.
std::string markdown(const FinishedTranscript& t) {
    std::string out;
    for (const auto& s : t.segments) {
        const std::string text = one_line(s.text);
        if (text.empty()) continue;
        if (!out.empty()) out += "\n\n";
        const double whole = std::isfinite(s.start) && s.start > 0 ? std::floor(s.start) : 0.0;
        out += fmt::format("`{:.0f}:{:02.0f}` ", std::floor(whole / 60), std::fmod(whole, 60));
        if (const std::string name = speaker_name(s); !name.empty()) out += fmt::format("**{}** ", name);
        out += text;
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
