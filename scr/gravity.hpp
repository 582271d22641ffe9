// Gravity of an oblate Earth: point mass plus the J2 zonal harmonic.
#pragma once

// Gravitational acceleration [m/s2], negative (pointing down), at altitude [m] and geodetic
// latitude [rad].
double gravity(double altitude, double latitude);

// Writes ./output/gravity.csv: gravity at latitude 0 every 1 km below 1000 km. Throws FileError
// "ファイルオープンに失敗" when it cannot be opened.
void test_gravity();
