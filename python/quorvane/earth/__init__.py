"""The Earth the analyses share: geodesy on WGS84 and tangent planes (geo), the coast (coast)
and the zones of range safety as geometry (zones), for campaigns, targeting and range safety
alike."""
