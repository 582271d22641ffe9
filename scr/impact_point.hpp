// The instantaneous impact point of range safety: where the vehicle would come down if its
// thrust and the air vanished now, falling in vacuum under the gravity its flight flies (the
// run's GravityModel) over the rotating oblate Earth. The trajectory columns IIP_lat/IIP_lon
// keep their flat-ground, constant-gravity prediction (posLLH_IIP).
#pragma once

#include <Eigen/Core>

#include "gravity.hpp"

struct VacuumImpact {
    bool impact = false;     // false: the vacuum path does not come down within one revolution
    double time = 0.0;       // of the ground crossing [s]
    double fall_time = 0.0;  // from the state to the crossing [s]
    Eigen::Vector3d posLLH = Eigen::Vector3d::Zero();  // of the crossing [deg, deg, m]
    double speed_ground = 0.0;  // impact speed relative to the rotating Earth [m/s]
};

// The vacuum fall of the state (time t [s], ECI position [m] and inertial velocity [m/s]) to
// the geodetic height ground_altitude [m] (the run's ground, RocketStage::ground_altitude), or
// "no impact" when it does not reach it within one revolution of its osculating orbit, under
// the gravity `model` (a run's RocketStage::gravity_model). A state already below that height
// impacts where it is.
VacuumImpact vacuum_impact(double t, const Eigen::Vector3d& posECI, const Eigen::Vector3d& velECI,
                           double ground_altitude,
                           GravityModel model = GravityModel::along_vertical);
