"""Dispersion campaigns of quorvane flights; the command is tools/quorvane-mc."""
