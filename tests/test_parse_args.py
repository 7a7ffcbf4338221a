"""parse_args: the option table, over the real argparse and over a recording stand-in."""

import argparse

import pytest

import capi
import netfit_testing as nt
from netfit_cases import PARSE_ARGS_CALL_LINES as FAILURE_LINES
from netfit_testing import entry
from standins import Args, Boom

ROWS = [  # (option, keywords of its add_argument call)
    ('--cpu', dict(dest='force_cpu', help='force to use CPU instead of GPU', default=0, type=int)),
    ('--gpu', dict(dest='gpu_id', help='GPU device id to use [0]', default=0, type=int)),
    ('--root', dict(dest='root_dir', help='root path', default=None, type=str)),
    ('--net', dict(dest='net_name', help='network name (e.g., "AlexNet")', default=None, type=str)),
    ('--weights', dict(dest='pretrained_model', help='initialize with pretrained model weights',
                       default=None, type=str)),
    ('--demo', dict(help='just for testing few iters', default='False', type=str)),
]
DESCRIPTION = 'Train a network'


@pytest.fixture
def instance(nf):
    return nf.netfit()


# ---------------------------------------------------------------- over the real argparse

def test_empty_command_line_gives_the_defaults(instance, argv):
    parsed = instance.parse_args()
    assert isinstance(parsed, argparse.Namespace)
    values = vars(parsed)
    assert values == dict(force_cpu=0, gpu_id=0, root_dir=None, net_name=None,
                          pretrained_model=None, demo='False')
    assert type(values['force_cpu']) is int and type(values['gpu_id']) is int
    assert type(values['demo']) is str


@pytest.mark.parametrize('options, dest, value', [
    (['--cpu', '1'], 'force_cpu', 1),
    (['--cpu', '2'], 'force_cpu', 2),
    (['--cpu', '-1'], 'force_cpu', -1),
    (['--cpu=0'], 'force_cpu', 0),
    (['--gpu', '3'], 'gpu_id', 3),
    (['--root', '/data/models'], 'root_dir', '/data/models'),
    (['--net', 'AlexNet'], 'net_name', 'AlexNet'),
    (['--weights', 'w.caffemodel'], 'pretrained_model', 'w.caffemodel'),
    (['--demo', 'True'], 'demo', 'True'),
    (['--demo', '0'], 'demo', '0'),
    (['--root', '/r', '--root', '/s'], 'root_dir', '/s'),
])
def test_each_option_stores_its_value(instance, argv, options, dest, value):
    argv(*options)
    values = vars(instance.parse_args())
    assert values[dest] == value and type(values[dest]) is type(value)
    assert sorted(values) == ['demo', 'force_cpu', 'gpu_id', 'net_name', 'pretrained_model',
                              'root_dir']


def test_all_options_together(instance, argv):
    argv('--cpu', '1', '--gpu', '3', '--root', '/r', '--net', 'n', '--weights', 'w',
         '--demo', 'yes')
    assert vars(instance.parse_args()) == dict(force_cpu=1, gpu_id=3, root_dir='/r',
                                               net_name='n', pretrained_model='w', demo='yes')


@pytest.mark.parametrize('options', [
    ['--cpu'],                 # not a flag: it takes a value
    ['--demo'],
    ['--cpu', 'yes'],
    ['--gpu', '1.5'],
    ['--bogus', '1'],
    ['-c', '1'],               # no short forms
    ['lenet'],                 # no positional arguments
])
def test_command_line_errors_exit_at_line_29(instance, argv, capsys, options):
    argv(*options)
    with pytest.raises(SystemExit) as info:
        instance.parse_args()
    assert info.value.code == 2
    assert nt.module_entries(info.tb) == [entry('parse_args', 'parser.parse_args()')]
    assert 'error:' in capsys.readouterr().err


def reference_help(prog):
    parser = argparse.ArgumentParser(prog=prog, description=DESCRIPTION)
    for option, keywords in ROWS:
        parser.add_argument(option, **keywords)
    return parser.format_help()


@pytest.mark.parametrize('option', ['--help', '-h'])
def test_help(instance, argv, capsys, monkeypatch, option):
    monkeypatch.setenv('COLUMNS', '80')
    argv(option)
    with pytest.raises(SystemExit) as info:
        instance.parse_args()
    assert info.value.code == 0
    assert nt.module_entries(info.tb) == [entry('parse_args', 'parser.parse_args()')]
    out = capsys.readouterr().out
    assert out == reference_help('netfit')
    assert DESCRIPTION in out and '--demo DEMO' in out and '--cpu FORCE_CPU' in out
    for _, keywords in ROWS:
        assert keywords['help'] in out


def test_each_call_builds_a_new_parser(instance, argv):
    argv('--gpu', '5')
    first, second = instance.parse_args(), instance.parse_args()
    assert first is not second and first == second
    argv('--gpu', '6')
    assert instance.parse_args().gpu_id == 6


def test_instance_is_not_touched(nf, argv):
    class Untouchable(object):
        def __getattribute__(self, name):
            raise AssertionError('parse_args read %s' % name)

        def __setattr__(self, name, value):
            raise AssertionError('parse_args wrote %s' % name)

    assert nf.netfit.__dict__['parse_args'](Untouchable()).gpu_id == 0


# ---------------------------------------------------------------- over a recording stand-in

class RecordingArgparse(object):
    """Stands in for the argparse module; records every call the method makes.

    ``fail_at=N`` makes the N-th call (0: ArgumentParser, 1-6: add_argument, 7: parse_args)
    raise ``error``; ``missing`` names attributes that the module or parser lacks.
    """

    def __init__(self, fail_at=None, error=None, missing=()):
        self.calls = []
        self.fail_at = fail_at
        self.error = error
        self.result = object()
        recorder = self

        class Parser(object):
            def __init__(self, *args, **kwargs):
                recorder._record('ArgumentParser', args, kwargs)

            def add_argument(self, *args, **kwargs):
                recorder._record('add_argument', args, kwargs)
                return Unreadable()

            def parse_args(self, *args, **kwargs):
                recorder._record('parse_args', args, kwargs)
                return recorder.result

        for name in missing:
            if hasattr(Parser, name):
                delattr(Parser, name)
        if 'ArgumentParser' not in missing:
            self.ArgumentParser = Parser

    def _record(self, name, args, kwargs):
        self.calls.append((name, args, kwargs))
        if self.fail_at == len(self.calls) - 1:
            raise self.error


class Unreadable(object):
    def __getattribute__(self, name):
        raise AssertionError('the record of an option must not be read')


@pytest.fixture
def standin(nf, monkeypatch):
    def install(**config):
        recording = RecordingArgparse(**config)
        monkeypatch.setattr(nf, 'argparse', recording)
        return recording
    return install


def test_calls_and_their_arguments(instance, standin):
    recording = standin()
    assert instance.parse_args() is recording.result
    assert recording.calls == (
        [('ArgumentParser', (), {'description': DESCRIPTION})]
        + [('add_argument', (option,), keywords) for option, keywords in ROWS]
        + [('parse_args', (), {})])
    for (_, args, keywords), (_, expected) in zip(recording.calls[1:7], ROWS):
        assert type(args[0]) is str
        assert type(keywords['default']) is type(expected['default'])
        assert keywords['type'] is expected['type']
        assert all(type(v) is str for k, v in keywords.items() if k in ('dest', 'help'))


KEPT = []


class KeepingParser(object):
    def __init__(self, **kwargs):
        pass

    add_argument = capi.tuple_keeping_function(KEPT, 'add_argument')

    def parse_args(self):
        return None


def test_option_tuples_are_made_once_and_keywords_anew(instance, nf, monkeypatch):
    monkeypatch.setattr(nf, 'argparse', Args(ArgumentParser=KeepingParser))
    del KEPT[:]
    instance.parse_args()
    instance.parse_args()
    try:
        first, second = KEPT[:6], KEPT[6:]
        assert [args for args, _, _ in KEPT] == [(option,) for option, _ in ROWS] * 2
        assert [copy for _, _, copy in KEPT] == [keywords for _, keywords in ROWS] * 2
        assert all(a is b for (a, _, _), (b, _, _) in zip(first, second))
        assert len(set(id(args) for args, _, _ in first)) == 6
        assert len(set(id(keywords) for _, keywords, _ in KEPT)) == 12
        assert all(intern(name) is name for _, _, copy in KEPT for name in copy)
    finally:
        del KEPT[:]


@pytest.mark.parametrize('position, line', list(enumerate(FAILURE_LINES)),
                         ids=['call%d-line%d' % (p, l) for p, l in enumerate(FAILURE_LINES)])
def test_failing_call_reports_its_statement(instance, standin, position, line):
    error = Boom(position)
    recording = standin(fail_at=position, error=error)
    with pytest.raises(Boom) as info:
        instance.parse_args()
    assert info.value is error
    assert nt.module_entries(info.tb) == [entry('parse_args', line)]
    assert len(recording.calls) == position + 1, 'nothing runs after the failing statement'


@pytest.mark.parametrize('missing, line, calls', [
    ('ArgumentParser', 11, 0),
    ('add_argument', 12, 1),
    ('parse_args', 29, 7),
])
def test_missing_attribute_reports_its_statement(instance, standin, missing, line, calls):
    recording = standin(missing=(missing,))
    with pytest.raises(AttributeError) as info:
        instance.parse_args()
    assert missing in str(info.value)
    assert nt.module_entries(info.tb) == [entry('parse_args', line)]
    assert len(recording.calls) == calls
