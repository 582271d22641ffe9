"""Quorvane in Python: the files of a simulator run read back, its figures and map, and dispersion
campaigns of many runs."""
