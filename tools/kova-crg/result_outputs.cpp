// The results of a run for scripts and for eyes: the messages the run keeps, the options of
// the JSON report and the SVG picture, and their files.
#include "kova_crg_tool.h"

#include "kova_par/kova_par.h"

#include <atomic>
#include <cctype>
#include <unordered_map>

namespace KOVA_CRG_TOOL {

namespace {

// A message text registered for a code, cut at its placeholders: literal pieces, one more
// than the placeholders, and the number of each placeholder (%N%) in the order of the text.
struct CODE_PATTERN {
    std::string code;
    std::vector<std::string> literals;
    std::vector<size_t> placeholders;
};

const std::vector<CODE_PATTERN>& code_patterns() {
    static const std::vector<CODE_PATTERN> patterns = [] {
        std::vector<CODE_PATTERN> all;
        const KOVA_REPORT_MESSAGE_CODE_DB& db = *KOVA_REPORT::get_msg_db();
        for (const std::string& code : db.codes()) {
            const std::string& text = db.get(code).get_text();
            CODE_PATTERN p;
            p.code = code;
            p.literals.emplace_back();
            for (size_t k = 0; k < text.size(); ++k) {
                size_t end = k + 1;
                while (text[k] == '%' && end < text.size() &&
                       std::isdigit((unsigned char)text[end]))
                    ++end;
                if (text[k] == '%' && end > k + 1 && end < text.size() && text[end] == '%') {
                    p.placeholders.push_back(std::stoul(text.substr(k + 1, end - k - 1)));
                    p.literals.emplace_back();
                    k = end;
                } else {
                    p.literals.back() += text[k];
                }
            }
            all.push_back(std::move(p));
        }
        return all;
    }();
    return patterns;
}

// Whether `text` fills the pattern, each argument at least one character and ending at the
// first place where the rest of the text can follow; fills `args` (by placeholder number).
bool fills(const CODE_PATTERN& p, const std::string& text, std::vector<std::string>* args) {
    const std::string& first = p.literals.front();
    if (text.compare(0, first.size(), first) != 0)
        return false;
    size_t at = first.size();
    std::vector<std::string> found(p.placeholders.size());
    for (size_t k = 0; k < p.placeholders.size(); ++k) {
        const std::string& next = p.literals[k + 1];
        size_t end;
        if (k + 1 == p.placeholders.size()) {
            if (text.size() < at + 1 + next.size() ||
                text.compare(text.size() - next.size(), next.size(), next) != 0)
                return false;
            end = text.size() - next.size();
        } else {
            end = text.find(next, at + 1);
            if (end == std::string::npos || next.empty())
                return false;
        }
        found[k] = text.substr(at, end - at);
        at = end + next.size();
    }
    if (p.placeholders.empty() && text != first)
        return false;
    if (args) {
        args->clear();
        for (size_t k = 0; k < found.size(); ++k) {
            const size_t n = p.placeholders[k];
            if (args->size() < n)
                args->resize(n);
            if (n)
                (*args)[n - 1] = std::move(found[k]);
        }
    }
    return true;
}

// The pattern of the code a message was raised under, or of the one registered text it is a
// filling of; null for a message with no code.
const CODE_PATTERN* pattern_of(const MESSAGE_RECORD& message, std::vector<std::string>* args) {
    for (const CODE_PATTERN& p : code_patterns())
        if ((message.code.empty() || p.code == message.code) && fills(p, message.text, args))
            return &p;
    return nullptr;
}

bool parse_coordinate(const std::string& text, uint32_t& value) {
    uint64_t v = 0;
    if (text.size() > 5 || !parse_number(text, 0xFFFE, v))
        return false;
    value = static_cast<uint32_t>(v);
    return true;
}

// The options that name files, with the option that names each.
std::vector<std::pair<const char*, const std::string*>> named_outputs(const RUN_OPTIONS& o) {
    return {{"--dump-nodes", &o.dump_nodes_file},
            {"--dump-blocks", &o.dump_blocks_file},
            {"--vpr-mismatches", &o.vpr_mismatches_file},
            {"--report", &o.report_file},
            {"--svg", &o.svg_file}};
}

} // namespace

std::string parse_svg_window(const std::string& text, SVG_WINDOW& window) {
    std::vector<std::string> parts(1);
    for (char c : text) {
        if (c == ':')
            parts.emplace_back();
        else
            parts.back() += c;
    }
    uint32_t v[4];
    if (parts.size() != 4)
        return "'" + text + "' is not X0:Y0:X1:Y1 (for example 0:0:19:9)";
    for (size_t k = 0; k < 4; ++k)
        if (!parse_coordinate(parts[k], v[k]))
            return "in '" + text + "', '" + parts[k] +
                   "' is not a column or row (a whole number from 0 to 65534)";
    if (v[2] < v[0] || v[3] < v[1])
        return "in '" + text + "', the window ends before it starts (X1 < X0 or Y1 < Y0)";
    window = {v[0], v[1], v[2], v[3]};
    return std::string();
}

MESSAGE_LOG::MESSAGE_LOG(RUN_CONTEXT& ctx)
    // Called under the sink's lock: the lines of all threads come one at a time, in the order
    // the sink takes them.
    : m_observer([this, &ctx](const KOVA_REPORT_LINE& line) {
          ctx.messages.push_back({line.severity, line.code, line.text, m_stage, NO_NODE});
      }) {}

void MESSAGE_LOG::set_stage(const std::string& stage) {
    m_stage = stage; // between stages: no line is being given
}

bool is_problem(const MESSAGE_RECORD& m) {
    return m.severity == KOVA_REPORT::SEVERITY::ERR || m.severity == KOVA_REPORT::SEVERITY::WARN;
}

void resolve_messages(RUN_CONTEXT& ctx) {
    std::vector<MESSAGE_RECORD>& messages = ctx.messages;
    const size_t first = ctx.resolved_messages, count = messages.size() - first;
    if (!count)
        return;
    // The code and the arguments of each new warning and error.
    std::vector<std::vector<std::string>> args(count);
    KOVA_PAR::parallel_for(KOVA_PAR::BLOCKED_RANGE<size_t>(0, count, 256),
                           [&](const KOVA_PAR::BLOCKED_RANGE<size_t>& r) {
                               for (size_t k = r.begin(); k != r.end(); ++k) {
                                   MESSAGE_RECORD& m = messages[first + k];
                                   if (!is_problem(m))
                                       continue;
                                   if (const CODE_PATTERN* p = pattern_of(m, &args[k]))
                                       m.code = p->code;
                               }
                           });
    // The nodes they name, found by name in one walk of the graph: the first node of a name.
    std::unordered_map<std::string, size_t> slots;
    for (const std::vector<std::string>& a : args)
        for (const std::string& name : a)
            slots.emplace(name, slots.size());
    const KOVA_ROUTING_BUILDER_GRAPH* graph = ctx.device.graph.get();
    std::vector<std::atomic<uint32_t>> node_of(slots.size());
    for (std::atomic<uint32_t>& n : node_of)
        n = NO_NODE;
    if (graph && !slots.empty())
        KOVA_PAR::parallel_for(
            KOVA_PAR::BLOCKED_RANGE<size_t>(0, graph->get_num_nodes(), 4096),
            [&](const KOVA_PAR::BLOCKED_RANGE<size_t>& r) {
                for (size_t k = r.begin(); k != r.end(); ++k) {
                    auto it =
                        slots.find(graph->get_unfolded_inst_port(graph->get_node(k)).get_name());
                    if (it != slots.end())
                        KOVA_PAR::lower_to(node_of[it->second], uint32_t(k));
                }
            });
    // A message's node is the first of its arguments that names one.
    for (size_t k = 0; k < count; ++k)
        for (const std::string& name : args[k])
            if (const uint32_t n = node_of[slots.at(name)].load(); n != NO_NODE) {
                messages[first + k].node = n;
                break;
            }
    ctx.resolved_messages = messages.size();
}

int run_exit_status(const RUN_CONTEXT& ctx) {
    return checks_failed(ctx) ? EXIT_INTERNAL : EXIT_OK;
}

void add_result_options(CLI::App& run, RUN_OPTIONS& options,
                        const std::function<CLI::Validator()>& file_value) {
    run.add_option("--report", options.report_file,
                   "Write the results of the run as a JSON report (see docs/report.md)")
        ->type_name("FILE.json")
        ->check(file_value());
    CLI::Option* svg =
        run.add_option("--svg", options.svg_file,
                       "Draw the augmented fabric (blocks, wires, check violations) as an SVG "
                       "picture")
            ->type_name("FILE.svg")
            ->check(file_value());
    run.add_option_function<std::string>(
           "--svg-window",
           [&options](const std::string& text) {
               SVG_WINDOW w;
               std::string problem = parse_svg_window(text, w);
               if (!problem.empty())
                   throw CLI::ValidationError("--svg-window", problem);
               options.svg_window = w;
           },
           "Draw only the cells and wires that touch the cells from X0:Y0 to X1:Y1")
        ->type_name("X0:Y0:X1:Y1")
        ->needs(svg);
}

void check_result_options(const RUN_OPTIONS& options) {
    const auto outputs = named_outputs(options);
    for (size_t k = 3; k < outputs.size(); ++k) {
        const std::string& file = *outputs[k].second;
        if (file.empty())
            continue;
        const std::string what = std::string(outputs[k].first) + ": " + file;
        if (!options.device_file.empty() && is_same_file(file, options.device_file))
            throw BAD_INPUT(what + " is the device description read with --device");
        if (!options.vpr_file.empty() && is_same_file(file, options.vpr_file))
            throw BAD_INPUT(what + " is the graph read with --vpr-rr-graph");
        for (size_t j = 0; j < k; ++j)
            if (*outputs[j].second == file || is_same_file(*outputs[j].second, file))
                throw BAD_INPUT(what + " is also the file of " + outputs[j].first);
    }
}

void open_result_outputs(RUN_CONTEXT& ctx,
                         const std::vector<std::pair<const char*, const OUTPUT_FILE*>>& opened) {
    const RUN_OPTIONS& o = ctx.options;
    if (!o.report_file.empty())
        ctx.report = std::make_unique<OUTPUT_FILE>("--report", o.report_file);
    if (!o.svg_file.empty())
        ctx.svg = std::make_unique<OUTPUT_FILE>("--svg", o.svg_file);
    // Two names of one file that does not exist yet pass the checks of the options; the files
    // to be replaced, as opened, tell them apart.
    std::vector<std::pair<const char*, const OUTPUT_FILE*>> all = opened;
    const std::pair<const char*, const OUTPUT_FILE*> mine[] = {{"--report", ctx.report.get()},
                                                               {"--svg", ctx.svg.get()}};
    for (const auto& [option, file] : mine) {
        if (file && !file->replaced_file().empty())
            for (const auto& [other, other_file] : all)
                if (other_file && other_file->replaced_file() == file->replaced_file())
                    throw BAD_INPUT(std::string(option) + ": " +
                                    (file == ctx.report.get() ? o.report_file : o.svg_file) +
                                    " is also the file of " + other);
        all.emplace_back(option, file);
    }
}

std::string results_heading(const RUN_CONTEXT&);

void add_result_stages(const RUN_OPTIONS& options, std::vector<STAGE>& stages) {
    // The picture first, so that the report tells its time too; the heading comes before the
    // first of them and the lines after the last.
    const size_t first = stages.size();
    if (!options.svg_file.empty())
        stages.push_back({"picture", "drawing the fabric", &write_svg, nullptr, nullptr});
    if (!options.report_file.empty())
        stages.push_back({"report", "writing the report", &write_report, nullptr, nullptr});
    if (stages.size() > first) {
        stages[first].heading = &results_heading;
        stages.back().report = &report_outputs;
    }
}

std::string results_heading(const RUN_CONTEXT&) {
    return "results";
}

void report_outputs(const RUN_CONTEXT& ctx) {
    REPORT_BLOCK block;
    if (!ctx.options.svg_file.empty())
        block.add("picture", ctx.options.svg_file)
            .add("picture time", format_seconds(ctx.seconds_of("picture")));
    if (!ctx.options.report_file.empty())
        block.add("report", ctx.options.report_file)
            .add("report time", format_seconds(ctx.seconds_of("report")));
    block.print();
}

} // namespace KOVA_CRG_TOOL
