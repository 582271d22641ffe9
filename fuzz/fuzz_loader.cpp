// The parameter file through the loader: any bytes end in a vehicle or in one of the errors that
// the program entry reports (FileError, a table reader's io::error, FlightStop). Anything else,
// a crash, a sanitizer report or a hang is a finding.
#include <csv.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>

#include "fuzz_support.hpp"
#include "rocket.hpp"

namespace {

// Valid table files under short names, so that inputs can switch tables on and reach their
// loading; "dir" is a directory, "fifo" a FIFO without a writer and "zero" the device /dev/zero
// where a table file is expected (opening or reading either would block or never end).
void write_tables() {
    const char* const header_1d[][2] = {
        {"isp.csv", "time[s],Isp vac[s]\n0,250\n10,260\n"},
        {"thrust.csv",
         "time[s],thrust vac[N],nozzle_exhaust_pressure[Pa]\n0,1000,5000\n10,900,4000\n"},
        {"ca.csv", "mach[-],CA[-]\n0,0.3\n1,0.5\n5,0.25\n"},
        {"attitude.csv", "time[s],azimth[deg],elevation[deg]\n0,90,89\n10,90,60\n"},
        {"wind.csv", "altitude[m],wind_speed[m/s],direction[deg]\n0,5,270\n10000,30,260\n"},
        {"cg.csv", "time[s],CG_pos_STA[m],Controller_pos_STA[m]\n0,5,9\n10,4.5,9\n"},
    };
    for (const auto& table : header_1d) {
        std::ofstream(table[0], std::ios::binary) << table[1];
    }
    // 2-D tables: the angle row, then one row per Mach number.
    std::string table_2d = "0";
    for (int j = 0; j < 14; ++j) table_2d += "," + std::to_string(j);
    table_2d += "\n";
    for (int mach = 0; mach <= 10; mach += 5) {
        table_2d += std::to_string(mach);
        for (int j = 0; j < 14; ++j) table_2d += "," + std::to_string(0.1 * j + 0.01 * mach);
        table_2d += "\n";
    }
    std::ofstream("cn.csv", std::ios::binary) << table_2d;
    std::ofstream("cp.csv", std::ios::binary) << table_2d;
    std::filesystem::create_directory("dir");
    if (mkfifo("fifo", 0600) != 0) {
        std::perror("quorvane fuzz: fifo");
        std::abort();
    }
    std::filesystem::create_symlink("/dev/zero", "zero");
}

bool is_2d_table(const Matrix& table) { return table.rows() >= 2 && table.cols() == 15; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::enter_scratch_directory();
    write_tables();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::write_input("param.json", data, size);
    try {
        const Rocket rocket("param.json");
        // What a loaded stage guarantees to the flight: it advances, it ends, its mass is sound
        // (below that of the stage carrying it, above that of a product it jettisons), its run
        // name stays inside ./output/, its 2-D tables can be looked up, and every ballistic
        // coefficient it divides by is positive.
        for (std::size_t i = 0; i < rocket.stages.size(); ++i) {
            const RocketStage& stage = rocket.stages[i];
            if (i > 0 && rocket.stages[i - 1].following_stage_exist) {
                fuzz::require(stage.mass_initial < rocket.stages[i - 1].mass_initial,
                              "following stage not lighter than its carrier");
            }
            fuzz::require(stage.calc_end_time >= 0, "negative end time");
            fuzz::require(stage.air_density_variation >= -100 && stage.air_density_variation <= 100,
                          "density variation outside -100 to 100 %");
            fuzz::require(stage.free_flight_mode != 2 || stage.ballistic_coefficient > 0,
                          "ballistic flight without a positive ballistic coefficient");
            if (stage.dump_exist && stage.dump_separation_time <= stage.calc_end_time) {
                fuzz::require(stage.dump_mass < stage.mass_initial,
                              "product not lighter than stage");
                fuzz::require(stage.dump_ballistic_coefficient > 0,
                              "product without a positive ballistic coefficient");
            }
            fuzz::require(stage.stage_number == static_cast<int>(i) + 1, "stage number");
            fuzz::require(std::isfinite(stage.time_step_output) && stage.time_step_output > 0,
                          "output interval not positive finite");
            fuzz::require(std::isfinite(stage.calc_end_time), "end time not finite");
            fuzz::require(std::isfinite(stage.mass_initial) && stage.mass_initial > 0,
                          "initial mass not positive finite");
            const std::string& name = stage.name.get();
            fuzz::require(name != "." && name != ".." && name.find('/') == std::string::npos,
                          "run name leaves ./output/");
            fuzz::require(!stage.CN_file_exist || is_2d_table(stage.CN_table), "CN table shape");
            fuzz::require(!stage.consider_neutrality || is_2d_table(stage.CP_table),
                          "CP table shape");
        }
    } catch (const FileError&) {
    } catch (const io::error::base&) {
    } catch (const FlightStop&) {
    }
    return 0;
}
