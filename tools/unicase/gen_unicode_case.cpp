// Generates the lower-casing table of src/base/unicode_case from the Unicode Character Database:
// simple mappings from UnicodeData.txt, the unconditional multi-character ones from
// SpecialCasing.txt, and the Cased and Case_Ignorable properties (DerivedCoreProperties.txt) that
// the final-sigma rule needs.
//
//   gen_unicode_case <folder with the UCD files> <output .cpp>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<std::string> split(const std::string& line, char sep) {
    std::vector<std::string> out;
    std::string part;
    std::istringstream in(line);
    while (std::getline(in, part, sep)) out.push_back(part);
    if (!line.empty() && line.back() == sep) out.emplace_back();
    return out;
}

std::string strip(std::string s) {
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && is_space(s.back())) s.pop_back();
    std::size_t i = 0;
    while (i < s.size() && is_space(s[i])) ++i;
    return s.substr(i);
}

std::vector<std::uint32_t> code_points(const std::string& field) {
    std::vector<std::uint32_t> out;
    std::istringstream in(field);
    std::string hex;
    while (in >> hex) out.push_back(static_cast<std::uint32_t>(std::stoul(hex, nullptr, 16)));
    return out;
}

struct Range {
    std::uint32_t first, last;
};

// Ranges of one derived property, merged where they touch.
std::vector<Range> property_ranges(const std::string& path, const std::string& property) {
    std::ifstream in(path);
    std::vector<Range> found;
    std::string line;
    while (std::getline(in, line)) {
        auto hash = line.find('#');
        if (hash != std::string::npos) line.resize(hash);
        auto fields = split(line, ';');
        if (fields.size() < 2 || strip(fields[1]) != property) continue;
        std::string cps = strip(fields[0]);
        auto dots = cps.find("..");
        Range r{};
        r.first = static_cast<std::uint32_t>(std::stoul(cps.substr(0, dots), nullptr, 16));
        r.last = dots == std::string::npos ? r.first
                                           : static_cast<std::uint32_t>(std::stoul(cps.substr(dots + 2), nullptr, 16));
        found.push_back(r);
    }
    std::map<std::uint32_t, std::uint32_t> sorted;
    for (auto r : found) sorted[r.first] = std::max(sorted[r.first], r.last);
    std::vector<Range> merged;
    for (auto [first, last] : sorted) {
        if (!merged.empty() && first <= merged.back().last + 1)
            merged.back().last = std::max(merged.back().last, last);
        else
            merged.push_back({first, last});
    }
    return merged;
}

void write_ranges(std::ostream& out, const char* name, const std::vector<Range>& ranges) {
    out << "extern const CaseRange " << name << "[] = {\n";
    for (auto r : ranges) out << "    {0x" << std::hex << r.first << ", 0x" << r.last << std::dec << "},\n";
    out << "};\nextern const std::size_t " << name << "_count = " << ranges.size() << ";\n\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: gen_unicode_case <ucd folder> <output.cpp>\n";
        return 2;
    }
    std::string dir = argv[1];
    std::ifstream data(dir + "/UnicodeData.txt");
    std::ifstream special(dir + "/SpecialCasing.txt");
    std::ifstream derived_check(dir + "/DerivedCoreProperties.txt");
    if (!data || !special || !derived_check) {
        std::cerr << "gen_unicode_case: the Unicode data files are missing in " << dir
                  << " (install the unicode-data package)\n";
        return 1;
    }

    std::map<std::uint32_t, std::uint32_t> simple;
    std::string line;
    while (std::getline(data, line)) {
        auto fields = split(line, ';');
        if (fields.size() < 14 || fields[13].empty()) continue;
        auto cp = static_cast<std::uint32_t>(std::stoul(fields[0], nullptr, 16));
        auto lower = static_cast<std::uint32_t>(std::stoul(fields[13], nullptr, 16));
        if (cp != lower) simple[cp] = lower;
    }

    // Unconditional lines only: a fifth field names a condition (language or context).
    std::map<std::uint32_t, std::vector<std::uint32_t>> multi;
    while (std::getline(special, line)) {
        auto hash = line.find('#');
        if (hash != std::string::npos) line.resize(hash);
        auto fields = split(line, ';');
        if (fields.size() < 4) continue;
        if (fields.size() > 4 && !strip(fields[4]).empty()) continue;
        auto cp = code_points(fields[0]);
        auto lower = code_points(fields[1]);
        if (cp.size() != 1 || lower.size() <= 1) continue;
        if (lower.size() > 3) {
            std::cerr << "gen_unicode_case: a lower-case mapping longer than 3 code points\n";
            return 1;
        }
        multi[cp[0]] = lower;
    }

    auto cased = property_ranges(dir + "/DerivedCoreProperties.txt", "Cased");
    auto ignorable = property_ranges(dir + "/DerivedCoreProperties.txt", "Case_Ignorable");
    if (simple.size() < 1000 || cased.empty() || ignorable.empty()) {
        std::cerr << "gen_unicode_case: the Unicode data files look incomplete\n";
        return 1;
    }

    std::ofstream out(argv[2]);
    out << "// Generated by tools/unicase/gen_unicode_case from the Unicode Character Database. Do not edit.\n"
        << "#include \"base/unicode_case_table.hpp\"\n\nnamespace vexo::unicode_case {\n\n";
    out << "extern const LowerPair lower_pairs[] = {\n";
    for (auto [cp, lower] : simple) out << "    {0x" << std::hex << cp << ", 0x" << lower << std::dec << "},\n";
    out << "};\nextern const std::size_t lower_pairs_count = " << simple.size() << ";\n\n";
    out << "extern const LowerMulti lower_multi[] = {\n";
    for (auto& [cp, lower] : multi) {
        out << "    {0x" << std::hex << cp << ", " << std::dec << lower.size() << ", {";
        for (std::size_t i = 0; i < 3; ++i) out << (i ? ", " : "") << "0x" << std::hex << (i < lower.size() ? lower[i] : 0);
        out << std::dec << "}},\n";
    }
    out << "};\nextern const std::size_t lower_multi_count = " << multi.size() << ";\n\n";
    write_ranges(out, "cased_ranges", cased);
    write_ranges(out, "case_ignorable_ranges", ignorable);
    out << "}  // namespace vexo::unicode_case\n";
    out.close();
    if (!out) {
        std::cerr << "gen_unicode_case: could not write " << argv[2] << "\n";
        return 1;
    }
    return 0;
}
