// The vehicle: one stage record per stage object of the parameter file.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <limits>
#include <sstream>
#include <system_error>

#include "rocket.hpp"

namespace {

// Nesting of objects and arrays that a parameter file may have; the schema needs four levels.
constexpr std::size_t max_nesting = 64;

// The JSON library's way of building the document, with a limit on the nesting of objects as
// well as of arrays (the library limits arrays only, and each level of objects is a level of
// recursion: a deep enough file overflows the stack). The key paths of keys given twice in one
// object are noted in `duplicates` (the library keeps the last value).
class NestingLimit {
public:
    NestingLimit(picojson::value* out, std::size_t levels_left, bool* too_deep,
                 std::vector<std::string>* duplicates, std::string path = "")
        : out_(out),
          levels_left_(levels_left),
          too_deep_(too_deep),
          duplicates_(duplicates),
          path_(std::move(path)) {}

    bool set_null() {
        *out_ = picojson::value();
        return true;
    }
    bool set_bool(bool b) {
        *out_ = picojson::value(b);
        return true;
    }
    bool set_number(double f) {
        *out_ = picojson::value(f);
        return true;
    }
    template <typename Iter>
    bool parse_string(picojson::input<Iter>& in) {
        *out_ = picojson::value(picojson::string_type, false);
        return picojson::_parse_string(out_->get<std::string>(), in);
    }
    bool parse_array_start() { return enter(picojson::array_type); }
    template <typename Iter>
    bool parse_array_item(picojson::input<Iter>& in, std::size_t index) {
        picojson::array& array = out_->get<picojson::array>();
        array.push_back(picojson::value());
        NestingLimit item(&array.back(), levels_left_, too_deep_, duplicates_,
                          path_ + "element " + std::to_string(index) + " > ");
        return picojson::_parse(item, in);
    }
    bool parse_array_stop(std::size_t) { return true; }
    bool parse_object_start() { return enter(picojson::object_type); }
    template <typename Iter>
    bool parse_object_item(picojson::input<Iter>& in, const std::string& key) {
        picojson::object& object = out_->get<picojson::object>();
        const std::string key_path = path_ + "\"" + key + "\"";
        if (object.count(key)) duplicates_->push_back(key_path);
        NestingLimit item(&object[key], levels_left_, too_deep_, duplicates_, key_path + " > ");
        return picojson::_parse(item, in);
    }
    bool parse_object_stop() { return true; }

private:
    bool enter(int type) {
        if (levels_left_ == 0) {
            *too_deep_ = true;
            return false;
        }
        --levels_left_;
        *out_ = picojson::value(type, false);
        return true;
    }

    picojson::value* out_;
    std::size_t levels_left_;
    bool* too_deep_;
    std::vector<std::string>* duplicates_;
    std::string path_;  // of the value built, followed by " > " ("" for the document)
};

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

bool is_missing(const InputFile& file) {
    return file.error_number() == ENOENT || file.error_number() == ENOTDIR;
}

// The text of the parameter file. A file that cannot be opened under its name is tried as
// "./" followed by it; when both fail, the first reason that is not a missing file is given.
std::string read_parameter_file(const std::string& file_name) {
    InputFile file(file_name);
    if (file.is_open()) return file.read_all();
    InputFile second("./" + file_name);
    if (second.is_open()) {
        // Kept for compatibility: the loader has always printed this line when the name opens
        // at the second attempt, and scripts that read the console expect it. A file that opens
        // at neither gets the one ERROR line of its failure alone.
        console() << "hoge" << file_name << std::endl;
        return second.read_all();
    }
    if (is_missing(file) && is_missing(second)) {
        throw FileError("parameter file " + quoted(file_name) + " not found");
    }
    throw FileError("parameter file " + quoted(file_name) +
                    " cannot be opened: " + (is_missing(file) ? second : file).reason());
}

std::string read_whole_parameter_file(const std::string& file_name) {
    try {
        return read_parameter_file(file_name);
    } catch (const std::system_error& error) {
        throw FileError("parameter file " + quoted(file_name) +
                        " cannot be read: " + error.code().message());
    }
}

// The document of the parameter file: one JSON value, nested at most max_nesting levels, with
// nothing but blanks after it. A UTF-8 byte-order mark in front of it is skipped.
ParameterDocument parse_parameter_file(const std::string& file_name, const std::string& text) {
    const std::string in_file = "parameter file " + quoted(file_name) + ": ";
    const std::string bom = "\xEF\xBB\xBF";
    const auto begin = text.cbegin() + (text.compare(0, bom.size(), bom) == 0 ? bom.size() : 0);
    const auto line_at = [&](std::string::const_iterator at) {
        return std::to_string(std::count(begin, at, '\n') + 1);
    };

    ParameterDocument parsed{{}, file_name, {}};
    bool too_deep = false;
    NestingLimit context(&parsed.document, max_nesting, &too_deep, &parsed.duplicate_keys);
    std::string syntax_error;
    std::string::const_iterator end;
    try {
        end = picojson::_parse(context, begin, text.cend(), &syntax_error);
    } catch (const std::overflow_error&) {
        // The JSON library refuses numbers beyond the range of a double.
        throw FileError(in_file + "a number is out of range");
    }
    if (too_deep) {
        // The library's text holds the line where the parse stopped (the rest of the line
        // quoted after it may be long).
        int line = 0;
        std::sscanf(syntax_error.c_str(), "syntax error at line %d", &line);
        throw FileError(in_file + "nested deeper than " + std::to_string(max_nesting) +
                        " levels at line " + std::to_string(line));
    }
    if (!syntax_error.empty()) throw FileError(in_file + syntax_error);
    end = std::find_if(end, text.cend(),
                       [](char c) { return !(c == ' ' || c == '\t' || c == '\n' || c == '\r'); });
    if (end != text.cend()) {
        throw FileError(in_file + "text after the top-level value at line " + line_at(end));
    }
    return parsed;
}

// Warnings of the load go to standard error; with --strict the first one ends the load as an
// error instead.
class Warnings {
public:
    explicit Warnings(bool strict) : strict_(strict) {}
    void operator()(const std::string& message) const {
        if (strict_) throw FileError(message + " (an error with --strict)");
        warnings() << "warning: " << message << std::endl;
    }

private:
    bool strict_;
};

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Edits (insertions, deletions, substitutions, swaps of neighbours) that turn a into b.
std::size_t edit_distance(const std::string& a, const std::string& b) {
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1,
                                d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

// "; did you mean ...?" with the known key that `key` most likely misspells: the same key but
// for its unit or type left out, or one a few edits away (case ignored). Empty when none is close.
std::string suggestion(const std::string& key, const std::set<std::string>& known) {
    const std::string typed = lower(key);
    const std::string* best = nullptr;
    std::size_t best_distance = 0;
    for (const std::string& candidate : known) {
        const std::string text = lower(candidate);
        const bool without_unit = text.size() > typed.size() &&
                                  text.compare(0, typed.size(), typed) == 0 &&
                                  std::strchr("[(?", text[typed.size()]) != nullptr;
        const std::size_t distance = without_unit ? 0 : edit_distance(typed, text);
        if (distance <= 1 + std::max(typed.size(), text.size()) / 5 &&
            (best == nullptr || distance < best_distance)) {
            best = &candidate;
            best_distance = distance;
        }
    }
    return best ? "; did you mean " + quoted(*best) + "?" : "";
}

// Warns of every key of `object` (a group at `path` of `known`) that the loader does not read,
// and so on in its groups and in the objects of its arrays of objects (whose keys are those of
// the group of the array's key). `where` names the stage, `shown` the object's path in messages.
void check_keys(const picojson::object& object, const std::string& path, const KeyPaths& known,
                const std::string& where, const std::set<std::string>& elsewhere,
                const Warnings& warn, const std::string& shown) {
    const std::set<std::string>& keys = known.at(path);
    for (const auto& [key, value] : object) {
        if (keys.count(key) == 0) {
            warn(where + "unknown key " + shown + quoted(key) +
                 (elsewhere.count(key) ? "; it is read from the top level only"
                                       : suggestion(key, keys)));
            continue;
        }
        // Only an object or an array can be a group: a document's many plain values are passed
        // without a key path made for them.
        const bool is_object = value.is<picojson::object>();
        if (!is_object && !value.is<picojson::array>()) continue;
        const std::string group = path + quoted(key) + " > ";
        if (!known.count(group)) continue;
        const std::string shown_group = shown + quoted(key) + " > ";
        if (is_object) {
            check_keys(value.get<picojson::object>(), group, known, where, {}, warn, shown_group);
            continue;
        }
        const picojson::array& elements = value.get<picojson::array>();
        for (std::size_t i = 0; i < elements.size(); ++i) {
            if (!elements[i].is<picojson::object>()) continue;
            check_keys(elements[i].get<picojson::object>(), group, known, where, {}, warn,
                       shown_group + "element " + std::to_string(i) + " > ");
        }
    }
}

// The stage key that a top-level key stands for when it looks like one ("Stage 02" stands for
// "stage2"), empty when it does not.
std::string stage_key_meant(const std::string& key) {
    std::string text;
    for (const char c : lower(key)) {
        if (c != ' ' && c != '_' && c != '-') text += c;
    }
    if (text.compare(0, 5, "stage") != 0 || text.size() == 5) return "";
    std::string digits = text.substr(5);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return '0' <= c && c <= '9'; })) {
        return "";
    }
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
    return "stage" + digits;
}

constexpr int max_stages = 99;

// Warns of every key of the top-level object and of the stage objects read that the loader
// does not read, given that the stage objects "stage1" to "stage<stages_read>" were read.
void check_parameter_keys(const picojson::object& root, int stages_read, const Warnings& warn) {
    const ParameterKeys& known = parameter_keys();
    const std::set<std::string>& top_level = known.top_level.at("");
    const std::string stop_key = "stage" + std::to_string(stages_read + 1);
    const auto stop = root.find(stop_key);
    for (const auto& [key, value] : root) {
        if (top_level.count(key)) {
            if (value.is<picojson::object>() && known.top_level.count(quoted(key) + " > ")) {
                check_keys(value.get<picojson::object>(), quoted(key) + " > ", known.top_level, "",
                           {}, warn, quoted(key) + " > ");
            }
            continue;
        }
        const std::string meant = stage_key_meant(key);
        if (meant.empty() || meant == "stage0") {
            warn("unknown key " + quoted(key) + suggestion(key, top_level));
            continue;
        }
        if (meant != key) {
            warn("unknown key " + quoted(key) + "; did you mean " + quoted(meant) + "?");
            continue;
        }
        // Stage keys are read in order from "stage1" up to the first gap.
        const std::string number = key.substr(5);
        if (number.size() <= 2 && std::stoi(number) <= stages_read) continue;
        if (stages_read == max_stages) {
            warn("key " + quoted(key) + " is not read: at most " + std::to_string(max_stages) +
                 " stages are read");
        } else if (key == stop_key) {
            warn("key " + quoted(key) +
                 " is not an object: it and the stages after it are not read");
        } else {
            warn("key " + quoted(key) + " is not read: the stages end at " + quoted(stop_key) +
                 (stop == root.end() ? ", which is missing" : ", which is not an object"));
        }
    }
    for (int i = 1; i <= stages_read; ++i) {
        const std::string where = "stage " + std::to_string(i) + ": ";
        check_keys(root.at("stage" + std::to_string(i)).get<picojson::object>(), "", known.stage,
                   where, top_level, warn, "");
    }
}

// How many of the stages fly: the first, and each one its predecessor separates from.
std::size_t stages_flown(const std::vector<RocketStage>& stages) {
    std::size_t flown = 0;
    while (flown < stages.size() && (flown == 0 || stages[flown - 1].following_stage_exist)) {
        ++flown;
    }
    return flown;
}

// Whether a stage that starts at `start` [s] jettisons its product while it flies.
bool jettisons_in_flight(const RocketStage& stage, double start) {
    return stage.dump_exist && stage.dump_separation_time >= start &&
           stage.dump_separation_time <= stage.calc_end_time;
}

// The mass a stage burns from: its initial mass less what it carries on (the following stage
// and a product it jettisons), in words for messages.
struct OwnMass {
    double kg;
    std::string text;
};
OwnMass own_mass(const std::vector<RocketStage>& stages, std::size_t i, double start) {
    const RocketStage& stage = stages[i];
    double carried = 0.0;
    if (stage.following_stage_exist && i + 1 < stages.size()) carried += stages[i + 1].mass_initial;
    if (jettisons_in_flight(stage, start)) carried += stage.dump_mass;
    const double kg = stage.mass_initial - carried;
    std::string text = "the stage's own mass " + with_unit(kg, " kg");
    if (carried > 0) {
        text += " (\"mass initial[kg]\" " + with_unit(stage.mass_initial, " kg") + " less " +
                with_unit(carried, " kg") + " carried on)";
    }
    return {kg, text};
}

// A stage burns no more than its own mass: the propellant it is given, or, without that key,
// its own mass (most of it on the last stage, which carries its payload).
void check_propellant(RocketStage& stage, const OwnMass& own, const BurnSchedule& schedule,
                      bool last, double start, const Warnings& warn) {
    const std::string where = "stage " + std::to_string(stage.stage_number) + ": ";
    const std::string key = "key \"thrust\" > \"propellant mass[kg]\"";
    const std::string burns =
        where + "the burn schedule burns " + with_unit(schedule.propellant, " kg");
    if (stage.propellant_mass) {
        const double propellant = *stage.propellant_mass;
        if (propellant > own.kg) {
            throw FileError(where + key + " (" + with_unit(propellant, " kg") +
                            ") must not exceed " + own.text);
        }
        // A schedule that burns the load exactly (a motor's curve) is not cut at the rounding.
        if (schedule.propellant > propellant * (1 + 1e-9)) {
            stage.propellant_depletion_time = schedule.depletion_time;
            warn(burns + ", more than its " + key + " (" + with_unit(propellant, " kg") +
                 "): the engine stops when it is burned, at t = " +
                 seconds(start + schedule.depletion_time));
        }
    } else if (schedule.propellant > own.kg) {
        throw FileError(burns + ", more than " + own.text + "; give its " + key +
                        " or end the burn earlier");
    } else if (last && schedule.propellant > 0.95 * own.kg) {
        warn(burns + ", more than 95 % of " + own.text + "; its " + key +
             " would stop the engine when it is burned");
    }
}

// A vehicle that cannot fly as meant: one that sinks through its pad, an engine burning in a
// mode that applies no forces, a burn that ends before it starts.
void check_plausible(const RocketStage& stage, bool first, const BurnSchedule& schedule,
                     const Warnings& warn) {
    const std::string where = "stage " + std::to_string(stage.stage_number) + ": ";
    const bool burns = schedule.propellant > 0 || schedule.ignition_time < 1e100;
    if (first && schedule.ignition_time < 1e100 && stage.vel_NED_init.isZero()) {
        const LiftOff launch = lift_off(stage, stage.calc_end_time);
        if (!launch.lifts) {
            const bool ground = launch.room < sink_room;
            warn(where + "the vehicle, at rest on no pad, sinks " + with_unit(launch.room, " m") +
                 " below its launch point" + (ground ? ", to the ground," : "") +
                 " by t = " + seconds(launch.sunk_time) + ": its thrust (at most " +
                 with_unit(launch.largest_thrust, " N") +
                 " by then, the vacuum thrust less the back pressure on the nozzle exit) is "
                 "below the weight (" +
                 with_unit(launch.weight, " N") + ") for too long; the vehicle cannot lift off");
        }
    }
    if (burns && stage.power_flight_mode != 0) {
        warn(where + "key \"power flight mode(int)\" (" + std::to_string(stage.power_flight_mode) +
             ") applies no forces while the engine burns: the vehicle does not fly its burn; "
             "mode 0 flies it");
    }
    if (!stage.thrust_file_exist && stage.burn_end_time < stage.burn_start_time) {
        warn(where + "key \"thrust\" > \"burn end time(time of each stage)[s]\" (" +
             seconds(stage.burn_end_time) +
             ") is before \"burn start time(time of each stage)[s]\" (" +
             seconds(stage.burn_start_time) + "): the engine never burns");
    }
}

// Below this height over its datum [m] an altitude trigger opens no canopy in time to slow the
// fall: most likely an altitude given in km.
constexpr double lowest_useful_trigger = 10.0;

// Parachutes that cannot do what they are there for: a trigger on an event that the flight
// never has, an altitude trigger too low to matter. `group` is the key path of the list.
void check_parachutes(const Parachutes& parachutes, const std::string& where,
                      const std::string& group, bool separates, bool jettisons,
                      const Warnings& warn) {
    using Trigger = Parachute::Trigger;
    for (std::size_t i = 0; i < parachutes.size(); ++i) {
        const Parachute& p = parachutes[i];
        const std::string key = "key " + group + "element " + std::to_string(i) + " > ";
        if ((p.trigger == Trigger::separation && !separates) ||
            (p.trigger == Trigger::jettison && !jettisons)) {
            warn(where + key + "\"trigger(str)\": parachute \"" + p.name + "\" never triggers: " +
                 (p.trigger == Trigger::separation ? "no stage separates from it"
                                                   : "the stage jettisons nothing"));
        }
        const bool altitude = p.trigger == Trigger::altitude_above_ground ||
                              p.trigger == Trigger::altitude_above_ellipsoid;
        if (altitude && p.trigger_altitude < lowest_useful_trigger) {
            warn(where + key + "\"trigger altitude[m]\" (" + with_unit(p.trigger_altitude, " m") +
                 "): parachute \"" + p.name +
                 "\" opens too low to slow the fall; is the altitude in km?");
        }
    }
}

// What no single stage shows: a stage carries the stages above it, a product can only be
// jettisoned while its stage flies, and what a stage burns comes out of its own mass.
void check_vehicle(std::vector<RocketStage>& stages, const Warnings& warn) {
    const std::size_t flown = stages_flown(stages);
    for (std::size_t i = 0; i < flown; ++i) {
        const RocketStage& stage = stages[i];
        const std::string where = "stage " + std::to_string(stage.stage_number) + ": ";
        const double start = i == 0 ? 0.0 : stages[i - 1].separation_time;
        if (i > 0 && !(stage.mass_initial < stages[i - 1].mass_initial)) {
            std::ostringstream text;
            text << where << "key \"mass initial[kg]\" (" << stage.mass_initial
                 << ") must be below that of stage " << stages[i - 1].stage_number << " ("
                 << stages[i - 1].mass_initial << "), which carries it";
            throw FileError(text.str());
        }
        if (stage.dump_exist && stage.dump_separation_time < start) {
            warn(where + "key \"dumping product\" > \"dumping product separation time[s]\" (" +
                 seconds(stage.dump_separation_time) + ") is before the stage starts (" +
                 seconds(start) +
                 "): the product is never jettisoned and its mass stays on the stage");
        }
        const bool separates = stage.following_stage_exist && i + 1 < stages.size();
        const bool jettisons = jettisons_in_flight(stage, start);
        check_parachutes(stage.parachutes, where, "\"parachutes\" > ", separates, jettisons, warn);
        if (jettisons) {
            check_parachutes(stage.dump_parachutes, where,
                             "\"dumping product\" > \"parachutes\" > ", true, true, warn);
        }
    }
    for (std::size_t i = 0; i < flown; ++i) {
        RocketStage& stage = stages[i];
        const double start = i == 0 ? 0.0 : stages[i - 1].separation_time;
        const BurnSchedule schedule =
            burn_schedule(stage, stage.calc_end_time - start,
                          stage.propellant_mass.value_or(std::numeric_limits<double>::infinity()),
                          stage.posLLH_init[2]);
        // An engine without a finite mass flow (a zero Isp) stops the flight where it burns.
        if (std::isfinite(schedule.propellant)) {
            check_propellant(stage, own_mass(stages, i, start), schedule, i + 1 == flown, start,
                             warn);
        }
        check_plausible(stage, i == 0, schedule, warn);
    }
}

}  // namespace

std::string flight_name(int stage_number, bool dumping_product) {
    return "stage " + std::to_string(stage_number) + (dumping_product ? " dumping product" : "");
}

std::vector<std::string> Rocket::flight_names() const {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < stages_flown(stages); ++i) {
        names.push_back(flight_name(stages[i].stage_number, false));
        const double start = i == 0 ? 0.0 : stages[i - 1].separation_time;
        if (jettisons_in_flight(stages[i], start)) {
            names.push_back(flight_name(stages[i].stage_number, true));
        }
    }
    return names;
}

Rocket::Rocket(std::string file_name, bool strict)
    : Rocket(ParameterText{read_whole_parameter_file(file_name), file_name}, strict) {}

ParameterDocument parse_parameters(const ParameterText& parameters) {
    return parse_parameter_file(parameters.source, parameters.text);
}

Rocket::Rocket(const ParameterText& parameters, bool strict)
    : Rocket(parse_parameters(parameters), strict) {}

Rocket::Rocket(const ParameterDocument& parameters, bool strict) {
    const Warnings warn(strict);
    const picojson::value& document = parameters.document;
    if (!document.is<picojson::object>()) {
        throw FileError("parameter file " + quoted(parameters.source) +
                        ": the top-level value is not an object");
    }
    const picojson::object& root = document.get<picojson::object>();
    for (const std::string& key_path : parameters.duplicate_keys) {
        warn("key " + key_path + " is given more than once; the last one is read");
    }

    int stages_read = 0;
    while (stages_read < max_stages) {
        const auto it = root.find("stage" + std::to_string(stages_read + 1));
        if (it == root.end() || !it->second.is<picojson::object>()) break;
        ++stages_read;
    }
    check_parameter_keys(root, stages_read, warn);

    stages.reserve(static_cast<std::size_t>(stages_read));
    for (int i = 1; i <= stages_read; ++i) {
        try {
            stages.emplace_back(root.at("stage" + std::to_string(i)).get<picojson::object>(), root);
        } catch (const TableReplacementError&) {
            throw;  // the columns given in place of a file's, not the file: named as given
        } catch (const std::exception& e) {
            throw FileError("stage " + std::to_string(i) + ": " + e.what() +
                            note_on_missing_table(e, parameters.source));
        }
        stages.back().stage_number = i;
    }
    check_vehicle(stages, warn);
}
