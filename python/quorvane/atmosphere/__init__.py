"""Launch-day air: which atmosphere and wind a vehicle flies through on the day.

The simulator reads an atmosphere table (docs/parameters.md, the group "atmosphere"): against
geometric altitude [m], temperature [K] and pressure [Pa], optionally density [kg/m3] and wind
speed [m/s] and direction [deg]. This package makes such tables from what meteorologists give:
a radiosonde sounding in the common text-list format, a plain CSV profile, and a weather model's
pressure-level fields in netCDF (one table per ensemble member), interpolated to the launch site
and time (docs/atmosphere.md).
"""

from .profile import Profile, geometric_from_geopotential, geopotential_from_geometric, write_table
from .readers import read_csv_profile, read_netcdf, read_sounding

__all__ = ["Profile", "geometric_from_geopotential", "geopotential_from_geometric", "write_table",
           "read_csv_profile", "read_netcdf", "read_sounding"]
