-- A cloud as an office may lay it out, knowing only the tables and columns the program names:
-- no surrogate id anywhere; natural keys where the names identify a row, and no key at all on
-- the tables whose rows may repeat; columns of the office's own (NOT NULL with defaults, a
-- serial that is not a key); columns in another order; product codes kept as text, so that
-- a shop's "01" and "1" are two products.

CREATE TABLE loja_transfprodloja (
    codproduto    varchar(20),
    codgrupo      varchar(20),
    tipo          varchar(2),
    descricao     varchar(120),
    cnpj          varchar(20)   NOT NULL,
    unidade       varchar(6),
    ncm           varchar(20),
    codsittrib    varchar(10),
    tamanho       varchar(20),
    cor           varchar(40),
    codbarras     varchar(40),
    precovarejo   numeric(14,2),
    precoatacado  numeric(14,2),
    permitedesc   boolean,
    fabricacao    varchar(60),
    quantidade    numeric(14,3) NOT NULL DEFAULT 0,
    incluido_em   timestamptz   NOT NULL DEFAULT now(),
    origem        text          NOT NULL DEFAULT 'escritorio'
);
CREATE INDEX ON loja_transfprodloja (cnpj, quantidade);

CREATE TABLE loja_transfprodnovoloja (LIKE loja_transfprodloja INCLUDING ALL);

CREATE TABLE loja_cadprodutos (
    seq            bigserial,
    descricao      varchar(120),
    codproduto     varchar(20)   NOT NULL,
    qtdeatual      numeric(14,3),
    codgrupo       varchar(20)   NOT NULL,
    cnpj           varchar(20)   NOT NULL,
    unidade        varchar(6),
    codbarras      varchar(40),
    tamanho        varchar(20),
    cor            varchar(40),
    precovarejo    numeric(14,2),
    precoatacado   numeric(14,2),
    valorbrutounit numeric(14,2),
    precocompra    numeric(14,2),
    qtdeminima     numeric(14,3),
    solicitado     numeric(14,3),
    dtsolicitacao  date,
    permitedesc    boolean,
    fabricacao     varchar(60) DEFAULT '',
    alterado_em    timestamptz   NOT NULL DEFAULT now(),
    ativo          boolean       NOT NULL DEFAULT true,
    PRIMARY KEY (cnpj, codgrupo, codproduto)
);

CREATE TABLE loja_cadprodutostabtamanholoja (
    tamanho     varchar(20) NOT NULL,
    codproduto  varchar(20) NOT NULL,
    codgrupo    varchar(20) NOT NULL,
    cnpj        varchar(20) NOT NULL,
    quantidade  numeric(14,3),
    PRIMARY KEY (cnpj, codgrupo, codproduto, tamanho)
);

CREATE TABLE loja_vendas (
    numerovenda  integer     NOT NULL,
    cnpj         varchar(20) NOT NULL,
    totalgeral   numeric(14,2),
    dataemissao  date,
    horasaida    time,
    situacao     varchar(6),
    vendedor     varchar(60),
    desconto     numeric(14,2),
    qtdeitens    numeric(14,3),
    motivo       varchar(200),
    recebido     char(1) DEFAULT 'N',
    importado    boolean     NOT NULL DEFAULT false
);
CREATE INDEX ON loja_vendas (cnpj, numerovenda);

CREATE TABLE loja_vendasitens (
    numerolanc     integer     NOT NULL,
    numerovenda    integer     NOT NULL,
    cnpj           varchar(20) NOT NULL,
    codproduto     varchar(20),
    codgrupo       varchar(20),
    quantidade     numeric(14,3),
    descricao      varchar(120),
    unidade        varchar(6),
    valortotalitem numeric(14,2),
    valorunititem  numeric(14,4),
    conferido      boolean     NOT NULL DEFAULT false,
    PRIMARY KEY (cnpj, numerovenda, numerolanc)
);

CREATE TABLE loja_vendaspagto (
    formapagto       varchar(20),
    cnpj             varchar(20) NOT NULL,
    numerovenda      integer     NOT NULL,
    numerocv         varchar(40),
    codoperadora     integer,
    parcelas         integer,
    parcelascartao   integer,
    qtdediascredito  integer,
    lancado_em       timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX ON loja_vendaspagto (cnpj, numerovenda);

CREATE TABLE loja_vendasdigenc (
    detalhesenc  text,
    numerovenda  integer     NOT NULL,
    cnpj         varchar(20) NOT NULL
);
CREATE INDEX ON loja_vendasdigenc (cnpj, numerovenda);

CREATE TABLE loja_tabelaentsai (
    cnpj        varchar(20) NOT NULL,
    sinal       varchar(1),
    valor       numeric(14,2),
    descricao   varchar(120),
    data        date,
    numerolanc  integer     NOT NULL,
    conciliado  boolean     NOT NULL DEFAULT false,
    PRIMARY KEY (cnpj, numerolanc)
);

CREATE TABLE loja_cadprodutosfiscal (
    ncm         varchar(20),
    codsittrib  varchar(10),
    codproduto  varchar(20),
    codgrupo    varchar(20),
    recebido    char(1) NOT NULL DEFAULT 'N',
    cnpj        varchar(20) NOT NULL,
    enviado_em  timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX ON loja_cadprodutosfiscal (cnpj, recebido);

-- Homologation twins.
CREATE TABLE loja_transfprodloja_tmp            (LIKE loja_transfprodloja INCLUDING ALL);
CREATE TABLE loja_transfprodnovoloja_tmp        (LIKE loja_transfprodnovoloja INCLUDING ALL);
CREATE TABLE loja_cadprodutos_tmp               (LIKE loja_cadprodutos INCLUDING ALL);
CREATE TABLE loja_cadprodutostabtamanholoja_tmp (LIKE loja_cadprodutostabtamanholoja INCLUDING ALL);
CREATE TABLE loja_vendas_tmp                    (LIKE loja_vendas INCLUDING ALL);
CREATE TABLE loja_vendasitens_tmp               (LIKE loja_vendasitens INCLUDING ALL);
CREATE TABLE loja_vendaspagto_tmp               (LIKE loja_vendaspagto INCLUDING ALL);
CREATE TABLE loja_vendasdigenc_tmp              (LIKE loja_vendasdigenc INCLUDING ALL);
CREATE TABLE loja_tabelaentsai_tmp              (LIKE loja_tabelaentsai INCLUDING ALL);
CREATE TABLE loja_cadprodutosfiscal_tmp         (LIKE loja_cadprodutosfiscal INCLUDING ALL);

CREATE TABLE loja_ctrlatualizacao (
    hora  timestamp,
    data  timestamp,
    cnpj  varchar(20) NOT NULL
);
CREATE INDEX ON loja_ctrlatualizacao (cnpj);

CREATE TABLE crm_cadclientes (
    nome        varchar(120) NOT NULL DEFAULT '',
    cpfcnpj     varchar(20),
    codcliente  integer GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
    desde       date NOT NULL DEFAULT current_date
);
CREATE INDEX ON crm_cadclientes (cpfcnpj);

CREATE TABLE crm_cadclientesapp (
    caminhobkp  varchar(200),
    utilizabkp  boolean,
    codcliente  integer NOT NULL
);
CREATE INDEX ON crm_cadclientesapp (codcliente);
