# Reads callgrind's output format: the total, the self and inclusive cost of every
# function (keyed by object file and function name), and the calls between functions
# with their counts. Only the first event (Ir) is used.
import os
import re

_NAMED = re.compile(r'^\((\d+)\)(?: (.*))?$')
_RECURSION = re.compile(r"'\d+$")
_POSITION_KEYS = ('ob', 'fl', 'fi', 'fe', 'fn', 'cob', 'cfi', 'cfl', 'cfn')


class Profile(object):
    def __init__(self):
        self.label = None
        self.total = 0
        self.self_cost = {}    # (object, function) -> Ir
        self.calls = {}        # ((object, function), (object, function)) -> [count, inclusive Ir]

    def inclusive(self):
        """Inclusive cost per function: self cost plus the cost of the calls it makes to
        other functions (recursive calls of itself are not added again)."""
        result = dict(self.self_cost)
        for (caller, callee), (_, cost) in self.calls.items():
            if caller != callee:
                result[caller] = result.get(caller, 0) + cost
        return result


def _strip(name):
    return _RECURSION.sub('', name)


def read(path):
    profile = Profile()
    tables = {'ob': {}, 'fl': {}, 'fn': {}}
    table_of = {'ob': 'ob', 'cob': 'ob', 'fl': 'fl', 'fi': 'fl', 'fe': 'fl', 'cfi': 'fl',
                'cfl': 'fl', 'fn': 'fn', 'cfn': 'fn'}
    current = {'ob': '', 'fn': ''}
    pending_call = None   # (count, callee) for the cost line after calls=
    totals = summary = None
    callee_ob = None
    callee_fn = None
    with open(path) as f:
        for raw in f:
            line = raw.rstrip('\n')
            if not line or line[0] == '#':
                continue
            head = line[0]
            if head.isdigit() or head in '+-*':
                if pending_call is not None:
                    count, callee = pending_call
                    cost = _first_cost(line)
                    key = ((current['ob'], current['fn']), callee)
                    entry = profile.calls.setdefault(key, [0, 0])
                    entry[0] += count
                    entry[1] += cost
                    pending_call = None
                else:
                    key = (current['ob'], current['fn'])
                    profile.self_cost[key] = profile.self_cost.get(key, 0) + _first_cost(line)
                continue
            key, sep, value = line.partition('=')
            if sep and key in _POSITION_KEYS:
                resolved = _resolve(tables[table_of[key]], value)
                if key == 'ob':
                    current['ob'] = resolved
                elif key == 'fn':
                    current['fn'] = _strip(resolved)
                    callee_ob = None
                elif key == 'cob':
                    callee_ob = resolved
                elif key == 'cfn':
                    callee_fn = _strip(resolved)
                continue
            if sep and key == 'calls':
                count = int(value.split()[0])
                pending_call = (count, (callee_ob if callee_ob is not None else current['ob'],
                                        callee_fn))
                callee_ob = None
                continue
            if line.startswith('desc: Trigger: Client Request: '):
                profile.label = line[len('desc: Trigger: Client Request: '):]
            elif line.startswith('totals:'):
                totals = int(line.split(':', 1)[1].split()[0])
            elif line.startswith('summary:'):
                summary = int(line.split(':', 1)[1].split()[0])
    # With the instrumentation switched off at the dump, "summary:" reads 0 and only
    # "totals:" is right.
    profile.total = totals if totals is not None else (summary or 0)
    return profile


def _resolve(table, value):
    m = _NAMED.match(value)
    if not m:
        return value
    ident, name = m.group(1), m.group(2)
    if name is not None:
        table[ident] = name
        return name
    return table.get(ident, '(%s)' % ident)


def _first_cost(line):
    parts = line.split()
    return int(parts[1]) if len(parts) > 1 else 0


def read_dumps(prefix):
    """All dumps written by client requests, by label."""
    directory, base = os.path.split(prefix)
    profiles = {}
    for name in sorted(os.listdir(directory or '.')):
        if not name.startswith(base + '.'):
            continue
        profile = read(os.path.join(directory, name))
        if profile.label:
            profile.path = os.path.join(directory, name)
            profiles[profile.label] = profile
    return profiles
