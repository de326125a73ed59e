/*
 * Turns the per-container usage of cache.db into report rows and prints them as a text table or as
 * JSON. report_rows joins each usage entry with the configured containers by UUID and sorts the
 * result. format_table and format_json then render those rows with the host totals. json_string
 * and its helper utf8_length produce JSON string literals that keep valid UTF-8 and replace every
 * other byte.
 */
#include "report/format.h"

#include <algorithm>
#include <cstdio>
#include <tuple>

namespace {

// Length of the valid UTF-8 sequence at text[at], or 0.
size_t utf8_length(const std::string &text, size_t at) {
    // Unsigned bytes, so that lead bytes 0x80 and above compare and mask correctly.
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char c = byte(at);
    size_t n;
    unsigned int min;
    unsigned int code;
    if (c < 0x80) return 1;
    if ((c & 0xE0) == 0xC0) {
        n = 2, min = 0x80, code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3, min = 0x800, code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4, min = 0x10000, code = c & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid, e.g. "\xe2\x82" at the end.
    if (at + n > text.size()) return 0;
    for (size_t i = 1; i < n; i++) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
        code = (code << 6) | (byte(at + i) & 0x3F);
    }
    // Overlong forms, values past U+10FFFF and surrogates are rejected; "\xc0\xaf" decodes to
    // 0x2F, which is below 0x80, so it gives 0.
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return n;
}

std::string number(int64_t value) { return std::to_string(value); }

// The name as the table shows it; control characters become "?", so
// that no name can move the terminal's cursor.
std::string shown_name(const ReportRow &row) {
    if (!row.configured) return "(unconfigured)";
    if (row.name.empty()) return "-";
    std::string name = row.name;
    for (char &c : name) {
        // Only C0 controls and DEL are replaced; bytes 0x80 and up are kept, so UTF-8 names
        // survive. A name with the byte 0x1B shows "?" there.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    }
    return name;
}

}  // namespace

// Containers that are configured but absent from cache.db produce no row.
std::vector<ReportRow> report_rows(const std::vector<ContainerUsage> &containers,
                                   const std::map<std::string, ConfiguredContainer> &configured) {
    std::vector<ReportRow> rows;
    for (const ContainerUsage &u : containers) {
        ReportRow row;
        row.uuid = u.uuid;
        row.recorded_id = u.vpsid;
        row.id = u.vpsid;
        auto found = configured.find(u.uuid);
        if (found != configured.end()) {
            row.configured = true;
            // The configured ID replaces the recorded one, which stays in recorded_id; u-moved
            // recorded as 205 but configured as 105 shows as 105.
            row.id = found->second.id;
            row.name = found->second.name;
        }
        row.files = u.files;
        row.bytes_shared = u.bytes_shared;
        row.bytes_saved = u.bytes_saved;
        rows.push_back(row);
    }
    // The UUID breaks ties, since a configured ID can equal another container's recorded ID.
    std::sort(rows.begin(), rows.end(), [](const ReportRow &a, const ReportRow &b) {
        return std::tie(a.id, a.uuid) < std::tie(b.id, b.uuid);
    });
    return rows;
}

std::string format_table(const std::vector<ReportRow> &rows, const UsageTotals &totals) {
    std::vector<std::vector<std::string>> cells = {
        {"ID", "NAME", "UUID", "FILES", "SHARED", "SAVED"}};
    for (const ReportRow &row : rows) {
        cells.push_back({std::to_string(row.id), shown_name(row), row.uuid, number(row.files),
                         number(row.bytes_shared), number(row.bytes_saved)});
    }
    // Six columns, matching the header; every row has the same six cells.
    std::vector<size_t> width(6, 0);
    for (const auto &line : cells) {
        for (size_t i = 0; i < line.size(); i++) width[i] = std::max(width[i], line[i].size());
    }
    std::string out;
    for (const auto &line : cells) {
        std::string text;
        for (size_t i = 0; i < line.size(); i++) {
            // For a column 3 wide, "ID" gets one blank of padding, placed before it because the
            // column is right-aligned.
            std::string pad(width[i] - line[i].size(), ' ');
            bool right = i == 0 || i >= 3;  // numbers
            if (i > 0) text += "  ";
            // Left-aligned cells are padded after the text, except in the last column, so that
            // lines carry no trailing blanks.
            text += right ? pad + line[i] : line[i] + (i + 1 < line.size() ? pad : "");
        }
        out += text + "\n";
    }
    const std::pair<const char *, int64_t> host[] = {
        {"containers", totals.containers},
        {"cached files", totals.files},
        {"uses", totals.uses},
        {"bytes shared", totals.bytes_shared},
        {"bytes saved", totals.bytes_saved},
    };
    out += "\n";
    for (const auto &[label, value] : host) {
        char line[128];
        // "%-14s" pads "label:" to 14 characters, then a blank follows; "containers:" (11) is
        // followed by four blanks.
        snprintf(line, sizeof line, "%-14s %lld\n", (std::string(label) + ":").c_str(),
                 static_cast<long long>(value));
        out += line;
    }
    return out;
}

std::string json_string(const std::string &text) {
    std::string out = "\"";
    for (size_t at = 0; at < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[at]);
        // Validity is checked first, so a stray byte is replaced even where it would otherwise be
        // copied.
        size_t n = utf8_length(text, at);
        if (n == 0) {
            // One replacement per invalid byte; the scan resumes at the next byte, so a cut
            // three-byte sequence of two bytes gives two replacements.
            out += "\\ufffd";
            at++;
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            at++;
        } else if (c < 0x20) {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
            at++;
        } else {
            out.append(text, at, n);
            at += n;
        }
    }
    return out + "\"";
}

std::string format_json(const std::string &database, const std::vector<ReportRow> &rows,
                        const UsageTotals &totals) {
    std::string out = "{\"database\": " + json_string(database) + ", \"containers\": [";
    for (size_t i = 0; i < rows.size(); i++) {
        const ReportRow &r = rows[i];
        // The first element gets no comma, and each element starts on its own indented line.
        out += i == 0 ? "\n  " : ",\n  ";
        out += "{\"id\": " + std::to_string(r.id) +
               ", \"configured\": " + (r.configured ? "true" : "false") +
               ", \"name\": " + (r.configured && !r.name.empty() ? json_string(r.name) : "null") +
               ", \"uuid\": " + json_string(r.uuid) +
               ", \"recorded_id\": " + std::to_string(r.recorded_id) +
               ", \"files\": " + number(r.files) + ", \"bytes_shared\": " + number(r.bytes_shared) +
               ", \"bytes_saved\": " + number(r.bytes_saved) + "}";
    }
    // With no rows the array stays on one line as "[]".
    out += rows.empty() ? "]" : "\n]";
    out += ", \"host\": {\"containers\": " + number(totals.containers) +
           ", \"files\": " + number(totals.files) + ", \"uses\": " + number(totals.uses) +
           ", \"bytes_shared\": " + number(totals.bytes_shared) +
           ", \"bytes_saved\": " + number(totals.bytes_saved) + "}}\n";
    return out;
}
