"""Dispersion campaigns of quorvane flights; the command is quorvane-mc."""
