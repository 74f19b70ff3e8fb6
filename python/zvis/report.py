"""``zvis report``: a recording's gait on one page.

``zvis report RECORDING -o report.html`` writes a self-contained page (its
script, styles and data inline; nothing is fetched when it is viewed): both
feet's load on one time axis with the events marked, the summary with
left/right symmetry, the per-step table, the mean load per cell of each foot
as a map, and what the recording lost. ``-o report.png`` draws the same for a
paper with matplotlib (the ``plot`` extra).
"""
from __future__ import annotations

import argparse
import html
import json
import math
import os
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Sequence

import numpy as np
import numpy.typing as npt

from zvis import gait as gait_module
from zvis import layout as layout_module
from zvis.walking import CELLS, COLUMNS, FEET, ROWS

FloatArray = npt.NDArray[np.float64]

# metric name -> (label, unit, decimals)
METRIC_LABELS: dict[str, tuple[str, str, int]] = {
    "stance_s": ("Stance", "s", 3),
    "swing_s": ("Swing", "s", 3),
    "stride_s": ("Stride", "s", 3),
    "step_s": ("Step", "s", 3),
    "cadence_spm": ("Cadence", "steps/min", 1),
    "double_support_s": ("Double support", "s", 3),
    "peak_load_n": ("Peak load", "N", 0),
    "impulse_ns": ("Load-time integral", "N·s", 1),
    "loading_rate_nps": ("Loading rate", "N/s", 0),
}
FOOT_COLOURS = {"left": "#1f6fb4", "right": "#d9541e"}
MAX_TABLE_ROWS = 2000  # beyond this the page lists the first rows and says where the rest is


@dataclass(frozen=True)
class FootData:
    """What the report shows of one foot."""

    foot: str
    time_s: FloatArray
    load_n: FloatArray
    mean_cell_n: FloatArray  # (48,) mean load per cell over the recording
    loss: dict[str, Any]
    cop_mm: FloatArray | None  # (N, 2) with a layout, else None


def _loss(batch: Any, parser_stats: dict[str, Any] | None) -> dict[str, Any]:
    gap = np.asarray(batch.gap)
    received = int(len(gap))
    lost = int(gap[gap > 0].sum())
    out: dict[str, Any] = {
        "samples received": received,
        "samples lost": lost,
        "lost (%)": round(100.0 * lost / (received + lost), 2) if received + lost else 0.0,
        "jumps of unknown size": int((gap < 0).sum()),
    }
    for key, value in (parser_stats or {}).items():
        if isinstance(value, (int, float)) and not isinstance(value, bool):
            out[key] = value
    return out


def collect(recording: Any, result: gait_module.GaitResult,
            layout: layout_module.Layout | None) -> dict[str, FootData]:
    """Each recorded foot's series, cell means, loss and (with a layout)
    centre of pressure."""
    stats = getattr(recording, "stats", {}) or {}
    out: dict[str, FootData] = {}
    for foot in FEET:
        batch = getattr(recording, foot, None)
        if batch is None or not len(batch):
            continue
        pressure = np.asarray(batch.pressure)
        mean = pressure.mean(axis=0) / 1000.0 if len(pressure) else np.zeros(CELLS)
        cop = None
        if layout is not None and layout.has(foot):
            cop = layout_module.centre_of_pressure(pressure, layout.cells[foot])
            # in swing the cells hold noise only, whose centre means nothing
            load = gait_module.foot_load(batch)
            cop[load < 0.2 * np.percentile(load, 99)] = np.nan
        out[foot] = FootData(foot, np.asarray(batch.time_s, dtype=np.float64), gait_module.foot_load(batch),
                             np.asarray(mean, dtype=np.float64), _loss(batch, stats.get(foot)), cop)
    return out


# -- HTML -----------------------------------------------------------------------

def _fmt(value: Any, decimals: int = 3) -> str:
    if isinstance(value, (float, np.floating)):
        if not math.isfinite(float(value)):
            return "–"
        text = f"{float(value):.{decimals}f}"
        return text[1:] if text.startswith("-") and float(text) == 0 else text  # no "-0.0"
    return html.escape(str(value))


def _summary_table(result: gait_module.GaitResult) -> str:
    s = result.summary
    feet = [f for f in FEET if f in s]
    head = "".join(f"<th>{f}</th>" for f in feet) + ("<th>symmetry index</th>" if "symmetry" in s else "")
    rows = []
    for m, (label, unit, dec) in METRIC_LABELS.items():
        cells = "".join(f"<td>{_fmt(s[f][m], dec)}</td>" for f in feet)
        if "symmetry" in s:
            cells += f"<td>{_fmt(s['symmetry'][m], 1)} %</td>"
        rows.append(f"<tr><th>{label} <span class=unit>{unit}</span></th>{cells}</tr>")
    steps = "".join(f"<td>{s[f]['steps']}</td>" for f in feet) + ("<td></td>" if "symmetry" in s else "")
    rows.append(f"<tr><th>Steps</th>{steps}</tr>")
    return f"<table class=summary><tr><th>mean per step</th>{head}</tr>{''.join(rows)}</table>"


def _steps_table(result: gait_module.GaitResult) -> str:
    steps = result.steps
    n = len(steps["foot"])
    cols = ["foot", "contact_s", "toe_off_s", *METRIC_LABELS]
    head = "".join(f"<th>{html.escape(c)}</th>" for c in cols)
    body = []
    for i in range(min(n, MAX_TABLE_ROWS)):
        cells = []
        for c in cols:
            v = steps[c][i]
            dec = METRIC_LABELS[c][2] if c in METRIC_LABELS else 3
            cls = f" class={html.escape(str(v))}" if c == "foot" else ""
            cells.append(f"<td{cls}>{_fmt(v, dec)}</td>")
        body.append(f"<tr>{''.join(cells)}</tr>")
    more = "" if n <= MAX_TABLE_ROWS else (
        f"<p class=note>The first {MAX_TABLE_ROWS} of {n} steps; all of them: "
        f"<code>zvis.gait(zvis.read(PATH)).to_pandas()</code>.</p>")
    return f"<div class=scroll><table class=steps><tr>{head}</tr>{''.join(body)}</table></div>{more}"


def _colour(value: float, top: float) -> str:
    """A light-to-dark ramp; white for no load."""
    if top <= 0 or value <= 0:
        return "#ffffff"
    x = min(1.0, value / top)
    stops = [(255, 247, 236), (253, 187, 132), (239, 101, 72), (179, 0, 0), (90, 0, 0)]
    pos = x * (len(stops) - 1)
    k = min(int(pos), len(stops) - 2)
    f = pos - k
    rgb = [round(stops[k][i] + (stops[k + 1][i] - stops[k][i]) * f) for i in range(3)]
    return "#{:02x}{:02x}{:02x}".format(*rgb)


def _grid_svg(foot: FootData, top: float) -> str:
    size = 22
    w, h = COLUMNS * size, ROWS * size
    cells = []
    for ch in range(CELLS):
        row, col = layout_module.grid_position(ch)
        # mirrored for the right foot so medial sits inside on the page
        x = (COLUMNS - 1 - col if foot.foot == "left" else col) * size
        y = (ROWS - 1 - row) * size  # toes at the top
        value = float(foot.mean_cell_n[ch])
        cells.append(f'<rect x="{x}" y="{y}" width="{size - 2}" height="{size - 2}" '
                     f'fill="{_colour(value, top)}" stroke="#999"><title>channel {ch}: {value:.1f} N</title></rect>')
    return (f'<svg class=cellmap viewBox="-2 -2 {w + 4} {h + 4}" width="{w + 4}" height="{h + 4}" '
            f'role="img" aria-label="{foot.foot} foot cell map">{"".join(cells)}</svg>')


def _hull(points: FloatArray) -> FloatArray:
    """Convex hull (monotone chain), counter-clockwise."""
    pts = sorted(set(map(tuple, points.tolist())))
    if len(pts) < 3:
        return np.asarray(pts, dtype=np.float64)

    def half(seq: list[tuple[float, float]]) -> list[tuple[float, float]]:
        out: list[tuple[float, float]] = []
        for p in seq:
            while len(out) >= 2 and ((out[-1][0] - out[-2][0]) * (p[1] - out[-2][1])
                                     - (out[-1][1] - out[-2][1]) * (p[0] - out[-2][0])) <= 0:
                out.pop()
            out.append(p)
        return out

    lower, upper = half(pts), half(pts[::-1])
    return np.asarray(lower[:-1] + upper[:-1], dtype=np.float64)


def _outline(points: FloatArray, pad: float) -> FloatArray:
    """The cells' convex hull grown by ``pad`` mm all round: the foot's
    outline as far as the cells tell it."""
    angles = np.linspace(0, 2 * np.pi, 24, endpoint=False)
    ring = pad * np.stack([np.cos(angles), np.sin(angles)], axis=1)
    return _hull((points[:, None, :] + ring[None, :, :]).reshape(-1, 2))


def _layout_svg(foot: FootData, cells_mm: FloatArray, top: float) -> str:
    lo, hi = cells_mm.min(axis=0) - 15, cells_mm.max(axis=0) + 15
    w, h = hi - lo
    scale = 264.0 / max(h, 1e-9)

    def px(p: FloatArray) -> tuple[float, float]:
        return (float(p[0] - lo[0]) * scale, float(hi[1] - p[1]) * scale)

    outline = " ".join("{:.1f},{:.1f}".format(*px(p)) for p in _outline(cells_mm, 10.0))
    spacing = np.sort(np.linalg.norm(cells_mm[:, None] - cells_mm[None], axis=2), axis=1)[:, 1]
    r = max(2.0, float(np.median(spacing)) * scale * 0.45)
    parts = [f'<polygon points="{outline}" fill="#f4f4f4" stroke="#666" stroke-width="1.5"/>']
    for ch in range(CELLS):
        x, y = px(cells_mm[ch])
        value = float(foot.mean_cell_n[ch])
        parts.append(f'<circle cx="{x:.1f}" cy="{y:.1f}" r="{r:.1f}" fill="{_colour(value, top)}" stroke="#999">'
                     f'<title>channel {ch}: {value:.1f} N</title></circle>')
    if foot.cop_mm is not None:
        cop = foot.cop_mm[np.isfinite(foot.cop_mm).all(axis=1)]
        step = max(1, len(cop) // 1500)
        path = " ".join("{:.1f},{:.1f}".format(*px(p)) for p in cop[::step])
        if path:
            parts.append(f'<polyline points="{path}" fill="none" stroke="#0a5" stroke-width="1" '
                         f'stroke-opacity="0.5"><title>centre of pressure</title></polyline>')
    return (f'<svg class=cellmap viewBox="0 0 {w * scale:.0f} {h * scale:.0f}" width="{w * scale:.0f}" '
            f'height="{h * scale:.0f}" role="img" aria-label="{foot.foot} foot cell map">{"".join(parts)}</svg>')


def _maps(feet: dict[str, FootData], layout: layout_module.Layout | None) -> str:
    top = max((float(f.mean_cell_n.max()) for f in feet.values()), default=0.0)
    figures = []
    for foot in feet.values():
        if layout is not None and layout.has(foot.foot):
            svg = _layout_svg(foot, layout.cells[foot.foot], top)
        else:
            svg = _grid_svg(foot, top)
        figures.append(f"<figure><figcaption>{foot.foot}</figcaption>{svg}</figure>")
    if layout is None:
        note = ("Cells in the kit's display grid (heel at the bottom, toes at the top, medial sides "
                "facing each other); an order, not a geometry. " + html.escape(layout_module.NO_LAYOUT) + ".")
    else:
        note = "Cells at the given layout's centres; the green trace is the centre of pressure."
    scale = f"<div class=scale><span>0 N</span><span class=bar></span><span>{top:.1f} N</span></div>"
    return f"<div class=maps>{''.join(figures)}</div>{scale}<p class=note>{note}</p>"


def _loss_table(feet: dict[str, FootData], recording: Any) -> str:
    keys: list[str] = []
    for f in feet.values():
        keys += [k for k in f.loss if k not in keys]
    head = "".join(f"<th>{f}</th>" for f in feet)
    rows = "".join(f"<tr><th>{html.escape(k)}</th>"
                   + "".join(f"<td>{_fmt(f.loss.get(k, ''), 2)}</td>" for f in feet.values()) + "</tr>"
                   for k in keys)
    file_stats = (getattr(recording, "stats", {}) or {}).get("file")
    extra = ""
    if isinstance(file_stats, dict) and file_stats:
        items = ", ".join(f"{html.escape(str(k))}: {html.escape(str(v))}" for k, v in file_stats.items())
        extra = f"<p class=note>Recording file: {items}.</p>"
    return f"<table class=loss><tr><th></th>{head}</tr>{rows}</table>{extra}"


def _series_json(feet: dict[str, FootData], result: gait_module.GaitResult) -> str:
    data: dict[str, Any] = {"feet": {}, "colours": FOOT_COLOURS}
    for foot in feet.values():
        events = [e for e in result.events if e.foot == foot.foot]
        data["feet"][foot.foot] = {
            "t": np.round(foot.time_s, 3).tolist(),
            "load": np.round(foot.load_n, 1).tolist(),
            "contact": [round(e.time_s, 4) for e in events if e.kind == "contact"],
            "toe_off": [round(e.time_s, 4) for e in events if e.kind == "toe_off"],
        }
        mine = result.steps["foot"] == foot.foot
        data["steps"] = data.get("steps", {})
        data["steps"][foot.foot] = {
            k: [None if not math.isfinite(v) else round(v, 4) for v in result.steps[c][mine].tolist()]
            for k, c in (("t", "contact_s"), ("stance", "stance_s"), ("swing", "swing_s"))}
    # inside a <script> element: no "</" may appear
    return json.dumps(data, separators=(",", ":"), allow_nan=False).replace("</", "<\\/")


_STYLE = """
body{font:14px/1.4 system-ui,sans-serif;margin:24px auto;max-width:1100px;color:#222;padding:0 16px}
h1{font-size:22px;margin:0 0 4px}h2{font-size:17px;margin:28px 0 8px;border-bottom:1px solid #ddd}
.meta{color:#666}.note{color:#666;font-size:12px}.unit{color:#888;font-weight:normal;font-size:12px}
table{border-collapse:collapse}td,th{padding:3px 10px;text-align:right;border-bottom:1px solid #eee}
th{font-weight:600}table.summary th:first-child,table.loss th:first-child{text-align:left}
.scroll{max-height:340px;overflow:auto;border:1px solid #eee}table.steps{font-size:12px;width:100%}
table.steps tr:first-child th{position:sticky;top:0;background:#fafafa}
td.left{color:#1f6fb4}td.right{color:#d9541e}
canvas{width:100%;border:1px solid #eee;display:block}
.legend span{margin-right:16px}.legend i{display:inline-block;width:22px;height:3px;vertical-align:middle;margin-right:5px}
.controls{margin:6px 0}.controls input[type=range]{width:60%;vertical-align:middle}
.maps{display:flex;gap:40px;align-items:flex-end}figure{margin:0;text-align:center}
.scale{display:flex;align-items:center;gap:8px;font-size:12px;color:#666;margin-top:6px}
.scale .bar{width:160px;height:10px;background:linear-gradient(90deg,#fff7ec,#fdbb84,#ef6548,#b30000,#5a0000)}
.cards{display:flex;gap:14px;flex-wrap:wrap;margin:14px 0}.card{border:1px solid #e3e3e3;border-radius:6px;padding:8px 14px}
.card b{display:block;font-size:20px}#errors{color:#b00;white-space:pre-wrap}
"""

_SCRIPT = r"""
(function(){
const errors=document.getElementById('errors');
function fail(msg){errors.textContent+=msg+'\n';document.body.dataset.errors=(+(document.body.dataset.errors||0)+1);}
window.addEventListener('error',e=>fail('error: '+e.message));
try{
const data=JSON.parse(document.getElementById('series').textContent);
const feet=Object.keys(data.feet);
let t0=Infinity,t1=-Infinity,top=0;
for(const f of feet){const d=data.feet[f];if(d.t.length){t0=Math.min(t0,d.t[0]);t1=Math.max(t1,d.t[d.t.length-1]);}
  for(const v of d.load)if(v>top)top=v;}
if(!isFinite(t0)){t0=0;t1=1;}if(top<=0)top=1;top*=1.08;
function lower(a,x){let lo=0,hi=a.length;while(lo<hi){const m=(lo+hi)>>1;if(a[m]<x)lo=m+1;else hi=m;}return lo;}
function setup(c){const r=window.devicePixelRatio||1,w=c.clientWidth,h=c.clientHeight;c.width=w*r;c.height=h*r;
  const g=c.getContext('2d');g.setTransform(r,0,0,r,0,0);g.clearRect(0,0,w,h);return [g,w,h];}
function axes(g,w,h,a,b,pad){g.strokeStyle='#ccc';g.fillStyle='#666';g.font='11px sans-serif';g.lineWidth=1;
  const unit=[10,20,50,100,200,250,500,1000,2000,5000].find(u=>top/u<=6)||10000;
  for(let v=0;v<=top;v+=unit){const y=h-pad.b-(h-pad.t-pad.b)*v/top;
    g.beginPath();g.moveTo(pad.l,y);g.lineTo(w-pad.r,y);g.stroke();g.fillText(v.toFixed(0),4,y+4);}
  timeTicks(g,w,h,a,b,pad);}
function timeTicks(g,w,h,a,b,pad){const span=b-a,step=[0.5,1,2,5,10,20,30,60,120,300,600,1200,1800,3600].find(s=>span/s<=10)||7200;
  for(let s=Math.ceil(a/step)*step;s<=b;s+=step){const x=pad.l+(s-a)/span*(w-pad.l-pad.r);
    g.fillText(s.toFixed(step<1?1:0)+' s',x-10,h-4);g.beginPath();g.moveTo(x,h-pad.b);g.lineTo(x,h-pad.b+4);g.stroke();}}
function draw(canvas,a,b,marks){const [g,w,h]=setup(canvas),pad={l:44,r:8,t:8,b:20};axes(g,w,h,a,b,pad);
  const X=t=>pad.l+(t-a)/(b-a)*(w-pad.l-pad.r),Y=v=>h-pad.b-v/top*(h-pad.t-pad.b);
  for(const f of feet){const d=data.feet[f];g.strokeStyle=data.colours[f];g.lineWidth=1.3;
    const i0=Math.max(0,lower(d.t,a)-1),i1=Math.min(d.t.length,lower(d.t,b)+1),n=i1-i0,cols=w-pad.l-pad.r;
    g.beginPath();
    if(n>cols*3){// envelope per pixel column
      let col=-1,mn=0,mx=0;for(let i=i0;i<i1;i++){const c=Math.floor(X(d.t[i]));
        if(c!==col){if(col>=0){g.moveTo(col+0.5,Y(mn));g.lineTo(col+0.5,Y(mx));}col=c;mn=mx=d.load[i];}
        else{if(d.load[i]<mn)mn=d.load[i];if(d.load[i]>mx)mx=d.load[i];}}
      if(col>=0){g.moveTo(col+0.5,Y(mn));g.lineTo(col+0.5,Y(mx));}
    }else{let prev=null;for(let i=i0;i<i1;i++){const x=X(d.t[i]),y=Y(d.load[i]);
        if(prev!==null&&d.t[i]-prev>0.1)g.moveTo(x,y);else if(i===i0)g.moveTo(x,y);else g.lineTo(x,y);prev=d.t[i];}}
    g.stroke();
    if(marks){for(const [kind,up] of [['contact',true],['toe_off',false]]){const ev=d[kind];
      for(let k=lower(ev,a);k<ev.length&&ev[k]<=b;k++){const x=X(ev[k]),y=h-pad.b;g.fillStyle=data.colours[f];
        g.strokeStyle=data.colours[f];g.beginPath();
        if(up){g.moveTo(x,y-9);g.lineTo(x-4,y-1);g.lineTo(x+4,y-1);g.closePath();g.fill();}
        else{g.moveTo(x,y-1);g.lineTo(x-4,y-9);g.lineTo(x+4,y-9);g.closePath();g.stroke();}
        g.globalAlpha=0.25;g.beginPath();g.moveTo(x,pad.t);g.lineTo(x,y);g.stroke();g.globalAlpha=1;}}}}
  return true;}
const overview=document.getElementById('overview'),detail=document.getElementById('detail');
const slider=document.getElementById('start'),widthSel=document.getElementById('width'),label=document.getElementById('window');
function redraw(){const width=Math.min(+widthSel.value,t1-t0),a=t0+(t1-t0-width)*(+slider.value)/1000,b=a+width;
  draw(detail,a,b,true);draw(overview,t0,t1,(t1-t0)<=20);
  const g=overview.getContext('2d'),r=window.devicePixelRatio||1,w=overview.width/r,h=overview.height/r;
  g.fillStyle='rgba(0,0,0,0.08)';const X=t=>44+(t-t0)/(t1-t0)*(w-52);g.fillRect(X(a),8,Math.max(2,X(b)-X(a)),h-28);
  label.textContent=a.toFixed(1)+' s – '+b.toFixed(1)+' s';}
function drawSteps(canvas){const [g,w,h]=setup(canvas),pad={l:44,r:8,t:8,b:20};let hi=0;
  for(const f of feet){const d=data.steps[f];for(const k of ['stance','swing'])for(const v of d[k])if(v!==null&&v>hi)hi=v;}
  hi=Math.max(0.5,Math.ceil(hi*10+1)/10);const X=t=>pad.l+(t-t0)/(t1-t0)*(w-pad.l-pad.r),Y=v=>h-pad.b-v/hi*(h-pad.t-pad.b);
  g.strokeStyle='#ccc';g.fillStyle='#666';g.font='11px sans-serif';
  for(let v=0;v<=hi+1e-9;v+=hi>1.5?0.5:0.2){const y=Y(v);g.beginPath();g.moveTo(pad.l,y);g.lineTo(w-pad.r,y);g.stroke();
    g.fillText(v.toFixed(1)+' s',2,y+4);}
  timeTicks(g,w,h,t0,t1,pad);
  for(const f of feet){const d=data.steps[f];g.strokeStyle=g.fillStyle=data.colours[f];
    for(let i=0;i<d.t.length;i++){const x=X(d.t[i]);
      if(d.stance[i]!==null){g.beginPath();g.arc(x,Y(d.stance[i]),2,0,2*Math.PI);g.fill();}
      if(d.swing[i]!==null){g.beginPath();g.arc(x,Y(d.swing[i]),2,0,2*Math.PI);g.stroke();}}}
  return true;}
overview.addEventListener('click',e=>{const r=overview.getBoundingClientRect(),width=Math.min(+widthSel.value,t1-t0);
  const at=t0+(e.clientX-r.left-44)/(r.width-52)*(t1-t0)-width/2,span=t1-t0-width;
  slider.value=span>0?Math.max(0,Math.min(1000,Math.round((at-t0)/span*1000))):0;redraw();});
slider.addEventListener('input',redraw);window.addEventListener('resize',()=>drawSteps(document.getElementById('steps')));widthSel.addEventListener('change',redraw);window.addEventListener('resize',redraw);
redraw();drawSteps(document.getElementById('steps'));
document.body.dataset.rendered=document.querySelectorAll('canvas').length+document.querySelectorAll('svg.cellmap').length;
}catch(e){fail('error: '+(e&&e.stack||e));}
})();
"""


def html_page(recording: Any, result: gait_module.GaitResult, *, layout: layout_module.Layout | None = None,
              title: str = "Gait report") -> str:
    """The report as one self-contained HTML page."""
    feet = collect(recording, result, layout)
    s = result.summary
    cards = [("duration", f"{s['duration_s']:.1f} s"), ("steps", str(s["steps"])),
             ("cadence", f"{_fmt(s['cadence_spm'], 1)} steps/min")]
    for foot in feet:
        cards.append((f"{foot} stance / swing", f"{_fmt(s[foot]['stance_s'], 2)} / {_fmt(s[foot]['swing_s'], 2)} s"))
    if "symmetry" in s:
        cards.append(("stance symmetry", f"{_fmt(s['symmetry']['stance_s'], 1)} %"))
    card_html = "".join(f"<div class=card>{html.escape(k)}<b>{html.escape(v)}</b></div>" for k, v in cards)
    legend = "".join(f'<span><i style="background:{FOOT_COLOURS[f]}"></i>{f}</span>' for f in feet)
    legend_steps = "".join(f'<span><i style="background:{FOOT_COLOURS[f]}"></i>{f}</span>' for f in feet)
    legend += "<span>▲ contact</span><span>▽ toe-off</span><span>load in N</span>"
    legend_steps += "<span>● stance</span><span>○ swing</span><span>at each contact</span>"
    if not feet:
        body = "<p>The recording holds no samples.</p>"
    else:
        body = f"""
<div class=cards>{card_html}</div>
<h2>Load of both feet</h2>
<div class=legend>{legend}</div>
<div class=controls>window <select id=width><option value=5>5 s</option><option value=10 selected>10 s</option>
<option value=30>30 s</option><option value=120>2 min</option><option value=1e9>all</option></select>
<input id=start type=range min=0 max=1000 value=0 aria-label="window start"> <span id=window></span></div>
<canvas id=detail style="height:260px"></canvas>
<canvas id=overview style="height:110px;margin-top:6px;cursor:pointer" title="click to show that moment above"></canvas>
<h2>Stance and swing of every step</h2>
<div class=legend>{legend_steps}</div>
<canvas id=steps style="height:160px"></canvas>
<h2>Summary</h2>
{_summary_table(result)}
<p class=note>Symmetry index: 100 × (left − right) / mean(left, right); 0 is symmetric.
Load-time integral and loading rate are taken above the foot's unloaded level; loading rate is the slope up to
the first peak.</p>
<h2>Steps</h2>
{_steps_table(result)}
<h2>Mean load per cell</h2>
{_maps(feet, layout)}
<h2>Lost data</h2>
{_loss_table(feet, recording)}
"""
    return f"""<!DOCTYPE html>
<html lang=en><head><meta charset=utf-8><meta name=viewport content="width=device-width,initial-scale=1">
<title>{html.escape(title)}</title><style>{_STYLE}</style></head>
<body data-rendered="">
<h1>{html.escape(title)}</h1>
<div class=meta>{len(result.events)} events, {len(result)} steps</div>
<pre id=errors></pre>
{body}
<script type="application/json" id=series>{_series_json(feet, result)}</script>
<script>{_SCRIPT if feet else "document.body.dataset.rendered='0';"}</script>
</body></html>
"""


# -- PNG --------------------------------------------------------------------------

def write_png(recording: Any, result: gait_module.GaitResult, path: str | os.PathLike[str], *,
              layout: layout_module.Layout | None = None, title: str = "Gait report",
              window_s: float = 10.0) -> None:
    """The report as a figure for a paper: the first ``window_s`` seconds of
    load with events, the summary with symmetry, the cell maps."""
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError as exc:
        raise ImportError("a PNG report needs matplotlib: pip install 'ra_rirave_div[plot]'") from exc
    feet = collect(recording, result, layout)
    fig = plt.figure(figsize=(11, 8.5), dpi=110)
    grid = fig.add_gridspec(2, 4, height_ratios=[1.0, 1.25], hspace=0.35, wspace=0.35)
    ax = fig.add_subplot(grid[0, :])
    t0 = min((float(f.time_s[0]) for f in feet.values() if len(f.time_s)), default=0.0)
    for foot in feet.values():
        m = (foot.time_s >= t0) & (foot.time_s <= t0 + window_s)
        colour = FOOT_COLOURS[foot.foot]
        ax.plot(foot.time_s[m], foot.load_n[m], color=colour, lw=1.3, label=foot.foot)
        for e in result.events:
            if e.foot == foot.foot and t0 <= e.time_s <= t0 + window_s:
                ax.axvline(e.time_s, color=colour, lw=0.6, alpha=0.35)
                ax.plot([e.time_s], [0], marker="^" if e.kind == "contact" else "v", color=colour,
                        mfc=colour if e.kind == "contact" else "none", ms=6, clip_on=False)
    ax.set_xlabel("time (s)")
    ax.set_ylabel("load (N)")
    ax.set_title(f"{title} · load of both feet, contacts ▲ and toe-offs ▽", fontsize=11, loc="left")
    ax.legend(loc="lower right", bbox_to_anchor=(1.0, 1.0), ncol=2, fontsize=9, frameon=False)
    # a recording shorter than the window ends the axis where its data ends
    t_end = max((float(f.time_s[-1]) for f in feet.values() if len(f.time_s)), default=t0 + window_s)
    ax.set_xlim(t0, min(t0 + window_s, max(t_end, t0 + 1e-3)))
    ax.grid(alpha=0.3)

    table_ax = fig.add_subplot(grid[1, :2])
    table_ax.axis("off")
    s = result.summary
    names = [f for f in FEET if f in s]
    rows = []
    for metric, (label, unit, dec) in METRIC_LABELS.items():
        row = [f"{label} ({unit})"] + [_fmt(s[f][metric], dec) for f in names]
        if "symmetry" in s:
            row.append(_fmt(s["symmetry"][metric], 1))
        rows.append(row)
    cols = ["mean per step", *names] + (["SI %"] if "symmetry" in s else [])
    widths = [0.46] + [0.54 / (len(cols) - 1)] * (len(cols) - 1)
    table = table_ax.table(cellText=rows, colLabels=cols, loc="upper center", cellLoc="right", colLoc="right",
                           colWidths=widths)
    for (r, c), cell in table.get_celld().items():
        if c == 0:
            cell.set_text_props(ha="left")
    table.auto_set_font_size(False)
    table.set_fontsize(8.5)
    table.scale(1.0, 1.3)
    lost = "; ".join(f"{f.foot}: {f.loss['samples lost']} of {f.loss['samples received'] + f.loss['samples lost']}"
                     f" samples lost" for f in feet.values())
    table_ax.set_title(f"{s['steps']} steps, cadence {_fmt(s['cadence_spm'], 1)} steps/min over "
                       f"{s['duration_s']:.1f} s\n{lost}", fontsize=9)
    if "symmetry" in s:
        table_ax.text(0.0, -0.02, "SI: symmetry index, 100 × (left − right) / mean(left, right)",
                      transform=table_ax.transAxes, fontsize=8, color="#555", va="top")

    top = max((float(f.mean_cell_n.max()) for f in feet.values()), default=1.0) or 1.0
    for k, foot in enumerate(feet.values()):
        mx = fig.add_subplot(grid[1, 2 + k])
        sc: Any
        if layout is not None and layout.has(foot.foot):
            xy = layout.cells[foot.foot]
            hull = _outline(xy, 10.0)
            mx.fill(hull[:, 0], hull[:, 1], color="#f2f2f2", ec="#666")
            sc = mx.scatter(xy[:, 0], xy[:, 1], c=foot.mean_cell_n, cmap="OrRd", vmin=0, vmax=top, s=60, ec="#999")
            if foot.cop_mm is not None:
                cop = foot.cop_mm[np.isfinite(foot.cop_mm).all(axis=1)]
                mx.plot(cop[:, 0], cop[:, 1], color="#0a5", lw=0.5, alpha=0.4)
            mx.set_aspect("equal")
        else:
            img = foot.mean_cell_n.reshape(ROWS, COLUMNS)[::-1]
            if foot.foot == "left":
                img = img[:, ::-1]
            sc = mx.imshow(img, cmap="OrRd", vmin=0, vmax=top)
        mx.set_xticks([])
        mx.set_yticks([])
        mx.set_title(f"{foot.foot}: mean load per cell", fontsize=9)
        fig.colorbar(sc, ax=mx, fraction=0.08, label="N")
    if layout is None:
        fig.text(0.5, 0.015, "Cell maps in the kit's display grid (toes up): no sensor layout given, "
                 "so no centre of pressure.", ha="center", fontsize=8, color="#555")
    fig.savefig(path)
    plt.close(fig)


# -- command --------------------------------------------------------------------------

def _parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(prog="zvis report", description="Write a gait report of a recording: a "
                                "self-contained HTML page or a PNG figure, chosen by the output's extension.")
    p.add_argument("recording", nargs="?", help="a recording file (zvis record)")
    p.add_argument("--left", help="a raw capture of the left foot (instead of a recording)")
    p.add_argument("--right", help="a raw capture of the right foot (instead of a recording)")
    p.add_argument("-o", "--output", required=True, help="report.html or report.png")
    p.add_argument("--layout", help="sensor layout file (cell centres in mm) for cell positions and the "
                   "centre of pressure; see docs/sensor-layout.md")
    p.add_argument("--title", help="the report's title (default: the recording's name)")
    return p


def main(argv: Sequence[str] | None = None) -> int:
    args = _parser().parse_args(argv)
    out = Path(args.output)
    kind = out.suffix.lower()
    if kind not in (".html", ".htm", ".png"):
        sys.stderr.write(f"zvis report: the output must end in .html or .png, not {out.name!r}\n")
        return 2
    if args.recording is None and args.left is None and args.right is None:
        sys.stderr.write("zvis report: give a recording, or captures with --left/--right\n")
        return 2
    from zvis.recording import read

    try:
        layout = layout_module.load(args.layout) if args.layout else None
        recording = read(args.recording, left=args.left, right=args.right)
    except OSError as exc:
        # "cannot read walk.zvr: No such file or directory", not an errno tuple
        sys.stderr.write(f"zvis report: cannot read {exc.filename or 'the input'}: {exc.strerror or exc}\n")
        return 1
    except ValueError as exc:
        sys.stderr.write(f"zvis report: {exc}\n")
        return 1
    title = args.title or f"Gait report: {Path(args.recording or args.left or args.right).name}"
    if layout is None:
        sys.stderr.write("zvis report: no sensor layout given (--layout FILE): cells shown as a grid, "
                         "no centre of pressure\n")
    sys.stderr.write("zvis report: finding steps...\n")
    result = gait_module.analyse(recording)
    try:
        if kind == ".png":
            write_png(recording, result, out, layout=layout, title=title)
        else:
            tmp = out.with_name(out.name + ".part")
            tmp.write_text(html_page(recording, result, layout=layout, title=title), encoding="utf-8")
            os.replace(tmp, out)
    except (OSError, ImportError) as exc:
        sys.stderr.write(f"zvis report: {exc}\n")
        return 1
    s = result.summary
    sys.stderr.write(f"zvis report: {s['steps']} steps, cadence {_fmt(s['cadence_spm'], 1)} steps/min\n")
    sys.stdout.write(f"{out}\n")
    return 0
