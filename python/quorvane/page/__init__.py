"""Pages a person opens, scrolls and forwards: one self-contained HTML file per run
(report.html, quorvane-report --html) and per campaign (report.html of quorvane-mc), its figures
inline as SVG and its styles inline, nothing fetched and no script.

run.run_page and campaign.campaign_page take extra html.Section objects, for the parts other
work adds to a page."""
