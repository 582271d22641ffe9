"""The commands on a run's files and a motor's: quorvane-plot, quorvane-kml, quorvane-report and
quorvane-import-eng, argument parsing and exit status on top of plot, kml, report and eng (the
campaign, targeting, safety and atmosphere commands are the cli.py of their own packages)."""
