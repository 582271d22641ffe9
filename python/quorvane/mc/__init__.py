"""Dispersion campaigns of quorvane flights; the command is quorvane-mc."""

from .sensitivities import saltelli, sensitivity  # noqa: F401  (quorvane.mc.sensitivity(...))
