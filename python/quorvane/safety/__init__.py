"""Range safety: where a vehicle would come down if its engine stopped now (the instantaneous
impact point, IIP, of a vacuum fall under the gravity its run flies over the rotating Earth),
whether the trace of that point crosses land or a zone, and how likely each flight is to come
down inside a zone over a campaign."""

from .trace import IipTrace, iip, land_crossings
from ..earth.zones import Zone, load_zone, zone_passages

__all__ = ["IipTrace", "Zone", "iip", "land_crossings", "load_zone", "zone_passages"]
